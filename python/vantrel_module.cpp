// The compiled part of the Python package `vantrel`: the multitask handle
// with images given as numpy arrays or file paths, raw camera frames through
// the same intake as the Java bridge, and the process-wide thread setting.
//
// Arguments are checked while the interpreter lock is held and refused with
// TypeError or ValueError; decoding, conversion and the frame itself run with
// the lock released, so Python threads run different handles side by side.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "VTBusiness/VTFrameIntake.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTFramework/VTResult.h"
#include "VTBench.h"
#include "VTCodeText.h"
#include "VTImageFile.h"
#include "VTUtils/VTCommon.h"
#include "VTUtils/VTStringUtil.h"

namespace py = pybind11;
using Vantrel::VTMat;
using Vantrel::VTMultitaskImpl;

namespace {

const char* formatName(int format) {
    switch (format) {
        case Vantrel::VT_RawGray: return "GRAY";
        case Vantrel::VT_RawRGB: return "RGB";
        case Vantrel::VT_RawRGBA: return "RGBA";
        case Vantrel::VT_RawRGB565: return "RGB565";
        case Vantrel::VT_RawI420: return "I420";
        case Vantrel::VT_RawNV21: return "NV21";
        default: return nullptr;
    }
}

std::string typeName(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

bool isPathLike(py::handle obj) {
    return py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) || py::hasattr(obj, "__fspath__");
}

// A path as the bytes the file system sees (os.fsencode), as a command line
// hands it to the tools.
std::string fsBytes(py::handle obj, const char* what) {
    if (!isPathLike(obj))
        throw py::type_error(std::string(what) + " must be a str or an os.PathLike path, not " + typeName(obj));
    return py::bytes(py::module_::import("os").attr("fsencode")(obj));
}

// A Python str of the library's UTF-8 text (ill-formed bytes, which the JSON
// writers never produce, would become U+FFFD as in the Java bridge).
py::str toStr(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "replace");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// An int argument within [lo, hi]: TypeError for another type, ValueError
// (saying `expected`) outside the range.
long long intArgument(py::handle value, const char* what, long long lo, long long hi, const std::string& expected) {
    if (!py::isinstance<py::int_>(value)) throw py::type_error(std::string(what) + " must be an int, not " + typeName(value));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || v < lo || v > hi)
        throw py::value_error(std::string(what) + " must be " + expected + ", got " + std::string(py::repr(value)));
    return v;
}

unsigned toFlags(py::handle flags) {
    return (unsigned)intArgument(flags, "flags", 0, 0xFFFFFFFFll,
                                 "a non-negative int below 2**32 (1 businesses, 2 debug, 4 faces)");
}

int toDimension(py::handle value, const char* what) {
    return (int)intArgument(value, what, 1, INT_MAX, "a positive pixel count");
}

// One frame in the making: what the arguments said, then (with the lock
// released) the decoded or converted image.
struct Frame {
    // A file to decode, or pixels to borrow or convert.
    std::string path;
    py::object keep;  // the array or buffer owner, alive for the call
    Py_buffer view{};
    bool haveView = false;
    const unsigned char* pixels = nullptr;
    int64_t length = 0;
    int width = 0, height = 0, channels = 0, rowBytes = 0;
    int rawFormat = 0;  // intake format to convert through, 0 to borrow

    cv::Mat decoded;
    VTMat image;
    double convertMs = 0.0;
    int intakeStatus = 0;
    std::string error;
    int openErrno = 0;

    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
        if (haveView) PyBuffer_Release(&view);
    }

    // Without the interpreter lock: decodes the file or converts the pixels.
    // False with `error` (and `openErrno` for a file that cannot be opened).
    bool prepare() {
        if (!path.empty()) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                openErrno = errno;
                return false;
            }
            if (!vttools::loadImage(path, decoded, error)) return false;
            vttools::borrowFrame(decoded, image);
            return true;
        }
        if (rawFormat != 0) {
            Vantrel::VTTimer timer(convertMs);
            intakeStatus = Vantrel::convertRawFrame(pixels, length, width, height, rawFormat, image);
            return true;
        }
        image.reset(height, width, rowBytes, channels == 4 ? Vantrel::VT_Uint8C4 : Vantrel::VT_Uint8C3, false);
        image.data = const_cast<unsigned char*>(pixels);  // only read by the businesses
        return true;
    }

    // With the lock held again: the exception for a failed prepare().
    [[noreturn]] void raise() const {
        const std::string shown = path;
        if (openErrno != 0) {
            py::object file = py::module_::import("os").attr("fsdecode")(py::bytes(shown));
            errno = openErrno;  // PyErr_SetFromErrno* picks the OSError subclass from errno
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
            throw py::error_already_set();
        }
        throw py::value_error("cannot read image '" + shown + "': " + error);
    }
};

// numpy array of uint8, HxW (gray), HxWx1, HxWx3 (RGB) or HxWx4 (RGBA), any
// strides. Rows of packed pixels are borrowed; other layouts are copied into
// a packed array first; gray goes through the raw intake into RGB.
void arrayFrame(py::handle obj, Frame& f) {
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.dtype().kind() != 'u' || arr.itemsize() != 1)
        throw py::type_error("image must be a uint8 array, got dtype " + std::string(py::str(arr.dtype())));
    const int ndim = (int)arr.ndim();
    const int channels = ndim == 2 ? 1 : ndim == 3 ? (int)arr.shape(2) : 0;
    if (channels != 1 && channels != 3 && channels != 4) {
        std::string shape = py::str(arr.attr("shape"));
        throw py::value_error("image must have the shape (H, W), (H, W, 1), (H, W, 3) for RGB or (H, W, 4) for RGBA, got " +
                              shape);
    }
    const int64_t h = arr.shape(0), w = arr.shape(1);
    if (h < 1 || w < 1) throw py::value_error("image must have at least one row and one column");
    if (h * w * channels > INT_MAX)
        throw py::value_error("image too large: " + std::to_string(w) + "x" + std::to_string(h) + " pixels");
    const py::ssize_t s0 = arr.strides(0), s1 = arr.strides(1), s2 = ndim == 3 ? arr.strides(2) : 1;
    const bool packedPixels = s1 == channels && (channels == 1 || s2 == 1);
    const bool rowsForward = s0 >= w * channels && s0 <= INT_MAX;
    const bool tight = packedPixels && s0 == w * channels;
    if (!(packedPixels && rowsForward) || (channels == 1 && !tight))
        arr = py::module_::import("numpy").attr("ascontiguousarray")(arr);
    f.keep = arr;
    f.pixels = static_cast<const unsigned char*>(arr.data());
    f.height = (int)h;
    f.width = (int)w;
    f.channels = channels;
    f.rowBytes = (int)arr.strides(0);
    if (channels == 1) {
        f.rawFormat = Vantrel::VT_RawGray;
        f.length = h * w;
        if (h * w > Vantrel::kMaxFramePixels)
            throw py::value_error("gray image too large: " + std::to_string(w) + "x" + std::to_string(h) +
                                  " pixels, at most " + std::to_string(Vantrel::kMaxFramePixels));
    }
}

void imageFrame(py::handle image, Frame& f) {
    if (py::isinstance<py::array>(image)) {
        arrayFrame(image, f);
    } else if (py::isinstance<py::bytes>(image) || py::isinstance<py::bytearray>(image)) {
        throw py::type_error("image must be a numpy uint8 array or a file path (str or os.PathLike), not " +
                             typeName(image) + "; raw frames go to run_raw");
    } else if (isPathLike(image)) {
        f.path = fsBytes(image, "image");
        if (f.path.empty()) throw py::value_error("image path is empty");
        if (f.path.find('\0') != std::string::npos) throw py::value_error("image path contains a NUL character");
    } else {
        throw py::type_error(
            "image must be a numpy uint8 array (H, W), (H, W, 3) RGB or (H, W, 4) RGBA, or a file path, not " +
            typeName(image));
    }
}

int toFormat(py::handle format) {
    return (int)intArgument(format, "format", 1, 6,
                            "one of vantrel.GRAY (1), RGB (2), RGBA (3), RGB565 (4), I420 (5), NV21 (6)");
}

// A raw frame: any contiguous buffer (bytes, bytearray, memoryview, numpy
// array) of at least the bytes the format needs.
void rawFrame(py::handle data, py::handle widthObj, py::handle heightObj, py::handle formatObj, Frame& f) {
    const int width = toDimension(widthObj, "width");
    const int height = toDimension(heightObj, "height");
    const int format = toFormat(formatObj);
    if ((int64_t)width * height > Vantrel::kMaxFramePixels)
        throw py::value_error("frame too large: " + std::to_string(width) + "x" + std::to_string(height) +
                              " pixels, at most " + std::to_string(Vantrel::kMaxFramePixels));
    if (isPathLike(data) && !py::isinstance<py::bytes>(data))
        throw py::type_error("data must be a bytes-like object of raw pixels, not " + typeName(data));
    py::object owner = py::reinterpret_borrow<py::object>(data);
    if (py::isinstance<py::array>(data) && !py::reinterpret_borrow<py::array>(data).attr("flags")["C_CONTIGUOUS"].cast<bool>())
        owner = py::module_::import("numpy").attr("ascontiguousarray")(data);
    if (PyObject_GetBuffer(owner.ptr(), &f.view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw py::type_error("data must be a contiguous bytes-like object (bytes, bytearray, memoryview, numpy array), "
                             "not " + typeName(data));
    }
    f.haveView = true;
    f.keep = owner;
    const int64_t needed = Vantrel::rawBytesNeeded(width, height, format);
    if ((int64_t)f.view.len < needed)
        throw py::value_error("a " + std::to_string(width) + "x" + std::to_string(height) + " " +
                              formatName(format) + " frame needs at least " + std::to_string(needed) +
                              " bytes, got " + std::to_string((long long)f.view.len));
    f.pixels = static_cast<const unsigned char*>(f.view.buf);
    f.length = (int64_t)f.view.len;
    f.width = width;
    f.height = height;
    f.rawFormat = format;
}

class Multitask {
public:
    Multitask(py::object first, py::object second) {
        std::vector<std::pair<std::string, std::string>> pairs;
        if (second.is_none()) {
            if (isPathLike(first))
                throw py::type_error("Multitask(config_dir, businesses) needs the list of business names");
            if (!py::isinstance<py::iterable>(first))
                throw py::type_error("Multitask takes (config_dir, businesses) or a list of (business, directory) "
                                     "pairs, not " + typeName(first));
            for (py::handle item : first) {
                py::sequence pair;
                if (!py::isinstance<py::sequence>(item) || isPathLike(item) || py::len(item) != 2)
                    throw py::type_error("each business pair must be a (business, directory) tuple, got " +
                                         std::string(py::repr(item)));
                pair = py::reinterpret_borrow<py::sequence>(item);
                pairs.emplace_back(nameOf(pair[0]), fsBytes(pair[1], "a business directory"));
            }
        } else {
            const std::string dir = fsBytes(first, "config_dir");
            if (isPathLike(second) || !py::isinstance<py::iterable>(second))
                throw py::type_error("businesses must be a list of names, not " + typeName(second));
            for (py::handle name : second) pairs.emplace_back(nameOf(name), dir);
        }
        for (const auto& p : pairs) names_.push_back(p.first);
        py::gil_scoped_release unlocked;
        impl_ = std::make_shared<VTMultitaskImpl>(pairs);
    }

    std::string runText(py::handle image, py::handle flags) {
        const unsigned f = toFlags(flags);
        auto mt = open();
        Frame frame;
        imageFrame(image, frame);
        return frameText(*mt, frame, f);
    }

    std::string runRawText(py::handle data, py::handle width, py::handle height, py::handle format,
                           py::handle flags) {
        const unsigned f = toFlags(flags);
        auto mt = open();
        Frame frame;
        rawFrame(data, width, height, format, frame);
        return frameText(*mt, frame, f);
    }

    bool isSpam(py::handle image) {
        auto mt = open();
        Frame frame;
        imageFrame(image, frame);
        return frameSpam(*mt, frame);
    }

    bool isSpamRaw(py::handle data, py::handle width, py::handle height, py::handle format) {
        auto mt = open();
        Frame frame;
        rawFrame(data, width, height, format, frame);
        return frameSpam(*mt, frame);
    }

    py::list businesses() {
        auto mt = open();
        py::list out;
        for (const auto& b : mt->businessStatus()) {
            py::dict d;
            d["name"] = toStr(b.name);
            d["code"] = b.code;
            const bool loaded = b.built && b.code == 0;
            d["loaded"] = loaded;
            d["reason"] = loaded ? py::object(py::none()) : py::object(toStr(vttools::loadFailureText(b.code, b.built)));
            out.append(d);
        }
        return out;
    }

    int status() { return open()->statusCode(); }

    // Releases the handle. A frame another thread is running keeps the
    // object alive until it returns; later calls raise.
    void close() {
        std::shared_ptr<VTMultitaskImpl> gone = std::move(impl_);
        impl_.reset();
        py::gil_scoped_release unlocked;
        gone.reset();
    }

    bool closed() const { return !impl_; }

    std::string repr() const {
        std::string names;
        for (const auto& n : names_) names += (names.empty() ? "'" : ", '") + n + "'";
        return "<vantrel.Multitask [" + names + "]" + (impl_ ? "" : " closed") + ">";
    }

private:
    static std::string nameOf(py::handle name) {
        if (!py::isinstance<py::str>(name))
            throw py::type_error("a business name must be a str, not " + typeName(name));
        return fsBytes(name, "a business name");
    }

    std::shared_ptr<VTMultitaskImpl> open() const {
        if (!impl_) throw py::value_error("the Multitask handle is closed");
        return impl_;
    }

    // The frame's text, as the Java bridge makes it: the intake's error
    // envelope, or the multitask text with the conversion time added.
    static std::string frameText(VTMultitaskImpl& mt, Frame& frame, unsigned flags) {
        std::string text;
        bool ok;
        {
            py::gil_scoped_release unlocked;
            ok = frame.prepare();
            if (ok) {
                if (frame.intakeStatus != 0) {
                    Vantrel::VTResult failed(frame.intakeStatus, frame.convertMs, "");
                    text = failed.encodeWithAggInfo(0);
                } else {
                    Vantrel::MultitaskResult_t result = mt.run(frame.image);
                    result.time += frame.convertMs;
                    Vantrel::AggInfo agg;
                    text = mt.encodeMultiTaskResult(result, agg, flags);
                }
            }
        }
        if (!ok) frame.raise();
        return text;
    }

    static bool frameSpam(VTMultitaskImpl& mt, Frame& frame) {
        bool ok, spam = false;
        {
            py::gil_scoped_release unlocked;
            ok = frame.prepare();
            if (ok && frame.intakeStatus == 0) spam = mt.isSpam(frame.image);
        }
        if (!ok) frame.raise();
        return spam;
    }

    std::shared_ptr<VTMultitaskImpl> impl_;
    std::vector<std::string> names_;
};

py::object parseJson(const std::string& text) { return py::module_::import("json").attr("loads")(toStr(text)); }

}  // namespace

PYBIND11_MODULE(_vantrel, m) {
    m.doc() = "Vantrel's multitask handle: businesses run on images, one JSON text per frame.";

    m.attr("GRAY") = (int)Vantrel::VT_RawGray;
    m.attr("RGB") = (int)Vantrel::VT_RawRGB;
    m.attr("RGBA") = (int)Vantrel::VT_RawRGBA;
    m.attr("RGB565") = (int)Vantrel::VT_RawRGB565;
    m.attr("I420") = (int)Vantrel::VT_RawI420;
    m.attr("NV21") = (int)Vantrel::VT_RawNV21;
    m.attr("MAX_FRAME_PIXELS") = (long long)Vantrel::kMaxFramePixels;

    m.def("version", [] { return std::string(Vantrel::kVantrelVersion); }, "The library's version text.");
    m.def(
        "set_threads",
        [](py::handle n) {
            Vantrel::setHostNumOfCores(
                (int)intArgument(n, "threads", 0, 64, "an int from 1 to 64, or 0 for the library's rule"));
        },
        py::arg("threads"),
        "Thread count of the inference engines loaded from now on in this process (0: the library's rule, the "
        "hardware threads up to 4). Businesses already loaded keep theirs.");
    m.def("threads", [] { return Vantrel::getNumOfCores(); }, "Thread count engines are loaded with now.");
    m.def(
        "raw_frame_bytes",
        [](py::handle w, py::handle h, py::handle format) {
            const int width = toDimension(w, "width"), height = toDimension(h, "height");
            return (long long)Vantrel::rawBytesNeeded(width, height, toFormat(format));
        },
        py::arg("width"), py::arg("height"), py::arg("format"),
        "Bytes a raw frame of this size and format needs (4:2:0 chroma planes round up for odd sizes).");
    m.def(
        "list_images",
        [](py::handle folder) {
            const std::string dir = fsBytes(folder, "folder");
            std::vector<std::string> paths;
            std::string error;
            if (!vttools::listImages(dir, paths, error)) throw py::value_error("cannot read folder '" + dir + "': " + error);
            py::list out;
            for (const auto& p : paths) out.append(py::module_::import("os").attr("fsdecode")(py::bytes(p)));
            return out;
        },
        py::arg("folder"), "The image files directly inside a folder, sorted by name, as vantrel-run takes them.");

    // The progress bar of the command-line tools, for vantrel-scan.
    py::class_<vttools::ProgressBar>(m, "_ProgressBar")
        .def(py::init([](size_t total, const std::string& mode, bool terminal) {
                 const auto m = mode == "on"    ? vttools::ProgressBar::Mode::On
                                : mode == "off" ? vttools::ProgressBar::Mode::Off
                                                : vttools::ProgressBar::Mode::Auto;
                 return new vttools::ProgressBar(stderr, total, m, terminal);
             }),
             py::arg("total"), py::arg("mode"), py::arg("terminal"))
        .def("update", &vttools::ProgressBar::update, py::arg("done"))
        .def("finish", &vttools::ProgressBar::finish);

    py::class_<Multitask>(m, "Multitask", R"(A multitask handle.

Multitask(config_dir, businesses) builds the businesses named in `businesses`
from one configuration directory; Multitask(pairs) takes (business, directory)
pairs. A business that cannot be loaded answers its error code in its member
of every frame's text (see `businesses`). Use it in a `with` block or call
close(); a closed handle raises ValueError.)")
        .def(py::init<py::object, py::object>(), py::arg("config_dir"), py::arg("businesses") = py::none())
        .def(
            "run", [](Multitask& self, py::handle image, py::handle flags) { return parseJson(self.runText(image, flags)); },
            py::arg("image"), py::arg("flags") = 0,
            "Runs the businesses on an image (uint8 array HxW, HxWx3 RGB, HxWx4 RGBA, or a file path); the parsed "
            "JSON text as a dict. flags: 1 lists the businesses, 2 adds debug members, 4 face detail.")
        .def(
            "run_text", [](Multitask& self, py::handle image, py::handle flags) { return toStr(self.runText(image, flags)); },
            py::arg("image"), py::arg("flags") = 0, "As run(), the JSON text as the library wrote it.")
        .def(
            "run_raw",
            [](Multitask& self, py::handle data, py::handle w, py::handle h, py::handle format, py::handle flags) {
                return parseJson(self.runRawText(data, w, h, format, flags));
            },
            py::arg("data"), py::arg("width"), py::arg("height"), py::arg("format"), py::arg("flags") = 0,
            "Runs the businesses on a raw, tightly packed frame (GRAY, RGB, RGBA, RGB565, I420, NV21); the parsed "
            "JSON text as a dict.")
        .def(
            "run_raw_text",
            [](Multitask& self, py::handle data, py::handle w, py::handle h, py::handle format, py::handle flags) {
                return toStr(self.runRawText(data, w, h, format, flags));
            },
            py::arg("data"), py::arg("width"), py::arg("height"), py::arg("format"), py::arg("flags") = 0,
            "As run_raw(), the JSON text as the library wrote it.")
        .def("is_spam", &Multitask::isSpam, py::arg("image"), "Whether any business marks the image as spam.")
        .def("is_spam_raw", &Multitask::isSpamRaw, py::arg("data"), py::arg("width"), py::arg("height"),
             py::arg("format"), "Whether any business marks the raw frame as spam.")
        .def_property_readonly("businesses", &Multitask::businesses,
                               "Every business of the list, the loaded ones first: dicts of name, code, loaded and reason (why it did not "
                               "load, or None).")
        .def_property_readonly("status", &Multitask::status, "0 when built, -5 for an empty business list.")
        .def_property_readonly("closed", &Multitask::closed)
        .def("close", &Multitask::close, "Releases the handle and its businesses (shared ones stay while used).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Multitask& self, py::args) { self.close(); return false; })
        .def("__repr__", &Multitask::repr);
}
