// Image files for the command-line tools: decoded with OpenCV into the 8-bit
// RGB or RGBA frames the library takes.
#pragma once

#include <exception>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "VTUtils/VTMat.h"

namespace vttools {

// Decodes `path` into continuous 8-bit RGB, or RGBA when the file has alpha.
inline bool loadImage(const std::string& path, cv::Mat& rgb, std::string& error) {
    cv::Mat img;
    try {
        img = cv::imread(path, cv::IMREAD_UNCHANGED);
        if (img.empty()) {
            error = "not a readable image";
            return false;
        }
        if (img.depth() != CV_8U) img.convertTo(img, CV_8U, img.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
        switch (img.channels()) {
            case 1: cv::cvtColor(img, rgb, cv::COLOR_GRAY2RGB); break;
            case 3: cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB); break;
            case 4: cv::cvtColor(img, rgb, cv::COLOR_BGRA2RGBA); break;
            default: error = "unsupported channel count " + std::to_string(img.channels()); return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!rgb.isContinuous()) rgb = rgb.clone();
    return true;
}

// A frame borrowing the decoded pixels.
inline void borrowFrame(const cv::Mat& rgb, Vantrel::VTMat& frame) {
    frame.reset(rgb.rows, rgb.cols, rgb.channels() == 4 ? Vantrel::VT_Uint8C4 : Vantrel::VT_Uint8C3, rgb.data, false);
}

}  // namespace vttools
