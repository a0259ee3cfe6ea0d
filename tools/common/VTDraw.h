// Pictures of what the businesses found: the items of a multitask JSON text
// drawn on the frame they came from.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vttools {

// Detail flags with which the runner encodes the text it draws from: every
// business member, debug members (classification, scores) and face detail.
constexpr unsigned kDrawFlags = 1u | 2u | 4u;

// Draws on a BGR copy of `rgb` (8-bit RGB or RGBA) everything the multitask
// text holds: on the picture the boxes with their labels and scores, keypoints, poses, faces
// with their landmarks and identities, OCR quadrilaterals with their text
// and QR codes with their payload; below it, in a strip of its own, a banner
// with the frame's label and spam verdict and one line per business (its
// classification, similarity match, item counts or error code). The picture
// keeps the frame's pixels at the same coordinates. False with a message
// when the text is not a multitask JSON object. `banner`, when given,
// receives the banner's lines.
bool drawResults(const cv::Mat& rgb, const std::string& json, cv::Mat& bgr, std::string& error,
                 std::vector<std::string>* banner = nullptr);

}  // namespace vttools
