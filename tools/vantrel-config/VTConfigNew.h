// A working single-model business made from a model file.
#pragma once

#include <string>
#include <vector>

namespace vttools {

struct NewBusiness {
    std::string model;         // plain model file (TensorFlow Lite, ONNX, MNN, Caffe bundle) or Caffe network text
    std::string caffeWeights;  // the Caffe weights of the network text `model`, when it is one
    std::string name;        // business name: files <name>.json, <name>.bin, <name>.model
    std::string outDir;      // where they are written (created when missing)
    std::string labels;      // labels file, one label per line (optional)
    std::string tech = "Classification";  // or "RawInference"
    std::vector<std::string> spam;        // labels of the spam class
    std::string action = "Block";         // the spam class's action
    double minScore = -1;                 // tops scoring below it become the normal label "0" (off when < 0)
    int normType = -1;                    // preset 0..2; -1 picks by the model's input type
    std::string colorSpace = "RGB";
    std::string version = "1.0";
    bool force = false;                   // replace an existing business of the name
    int inputWidth = 0, inputHeight = 0;  // sizes for an ONNX input that leaves them open (0: not given)
};

// Packs the model into outDir/<name>.model, reads its input shape and type
// for the preprocessing section, and writes outDir/<name>.json and
// outDir/<name>.bin. `notes` receives what the user should know (choices
// made for them). False with a sentence in `error`; nothing is written then.
bool makeBusiness(const NewBusiness& b, std::vector<std::string>& notes, std::string& error);

}  // namespace vttools
