// Pictures of what the businesses found: the items of a multitask JSON text
// drawn on the frame they came from.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vttools {

// Detail flags with which the runner encodes the text it draws from: every
// business member, debug members (classification, scores) and face detail.
constexpr unsigned kDrawFlags = 1u | 2u | 4u;

// Draws on a BGR copy of `rgb` (8-bit RGB or RGBA) everything the multitask
// text holds: a banner with the frame's label and spam verdict, one line per
// business (its classification, similarity match or error code), and on the
// picture the boxes with their labels and scores, keypoints, poses, faces
// with their landmarks and identities, OCR quadrilaterals with their text
// and QR codes with their payload. False with a message when the text is not
// a multitask JSON object.
bool drawResults(const cv::Mat& rgb, const std::string& json, cv::Mat& bgr, std::string& error);

}  // namespace vttools
