// Result codes of the runtime's calls. Only NO_ERROR (0) is relied on by callers.
#pragma once

namespace MNN {

enum ErrorCode {
    NO_ERROR = 0,
    INVALID_VALUE = 1,       // a null or unusable argument
    INPUT_DATA_ERROR = 2,    // input data or tensor that does not fit the call
    COMPUTE_SIZE_ERROR = 3,  // shapes could not be computed for the requested input sizes
    NO_EXECUTION = 4,        // the model could not be run
    OUT_OF_MEMORY = 5,
};

}  // namespace MNN
