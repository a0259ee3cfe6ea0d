// vantrel-run: builds a multitask object from a configuration directory and a
// list of businesses, runs it on image files and prints one JSON text per
// frame; optionally the spam verdict, a latency summary and pictures of what
// was found.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "VTBench.h"
#include "VTBusinessFiles.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTCodeText.h"
#include "VTDraw.h"
#include "VTFiles.h"
#include "VTImageFile.h"
#include "VTToolIO.h"
#include "VTUtils/VTMat.h"
#include "VTUtils/VTStringUtil.h"

namespace {

// Exit statuses; when several apply the highest is returned.
enum Status {
    kOk = 0,            // every image analysed, every business loaded
    kImageRefused = 1,  // an image could not be read, was truncated or could not be decoded
    kUsage = 2,         // bad arguments or a missing configuration directory: nothing ran
    kBusinessFailed = 3,  // a business failed to load (the frames were still answered)
    kWriteFailed = 4,   // the output file, a picture or standard output could not be written
    kNoResult = 5,      // every business loaded, yet a frame got no result (each answered an error code)
};

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: vantrel-run --config-dir DIR --business NAME [--business NAME ...] [options] IMAGE|FOLDER...\n"
        "  Runs every business on each image (PNG, JPEG, BMP, ...; a folder stands for its images, sorted by\n"
        "  name) and prints one JSON line per image on standard output, in order: {\"image\":...,\"result\":...}\n"
        "  with the path and the frame's text, or {\"image\":...,\"error\":...} for an image that was refused.\n"
        "  Messages go to standard error.\n"
        "  --flags N      detail flags: 1 lists the businesses, 2 adds debug members, 4 face detail\n"
        "  --spam         also print {\"image\":...,\"spam\":true|false}, the frame's spam verdict\n"
        "  --output FILE  write the JSON lines to FILE instead of standard output\n"
        "  --draw DIR     write each frame with what was found drawn on it to DIR/<image name>.png (a later\n"
        "                 image of the same name: <image name>-2.png, -3, ... in input order)\n"
        "  --warmup N     benchmark: run each image N times untimed first (default 0)\n"
        "  --repeat N     benchmark: time N runs of each image and print a latency summary\n"
        "  --allow-corrupt\n"
        "                 analyse images whose data is cut short or damaged (refused otherwise): the\n"
        "                 decoder fills in what is missing\n"
        "  --threads N    threads of each inference engine (default: the library's rule, the CPUs\n"
        "                 this process may run on, up to 4; MNN engines use at least 2)\n"
        "  --progress, --no-progress\n"
        "                 always or never show a progress bar (default: on a terminal once a run is long)\n"
        "  --version      print the tool's and the library's version\n"
        "  --             ends the options: every later argument is an image or folder\n"
        "  Only regular files are read, of at most:\n"
        "  %s.\n"
        "  Nothing is written over an input; the output file and pictures replace older ones in one step.\n"
        "exit status: 0 all images analysed and all businesses loaded; 1 an image was refused; 2 bad\n"
        "  arguments or an output that is an input; 3 a business failed to load (the frames are still\n"
        "  answered); 4 an output could not be written; 5 every business loaded, yet a frame got no result\n"
        "  (every business answered it with an error code). When several apply, the highest.\n",
        vttools::fileLimitsText().c_str());
}

// Accepts a whole number from 0 to max and leaves out untouched on failure. Base 0 lets strtoul
// read "0x10" as 16 and "010" as 8. Empty text and trailing characters, as in "5x", are refused
// through end, overflow through errno, which is cleared first because strtoul does not reset it. A
// leading minus needs its own test, since strtoul would negate the value into a large unsigned one
// without an error.
bool parseCount(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || v > max || text[0] == '-') return false;
    out = v;
    return true;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// jsonEscape supplies only the inside of the string, so the quotes are added here. Paths and
// business names go through this before they are placed in hand-built JSON.
std::string jsonString(const std::string& s) { return "\"" + Vantrel::jsonEscape(s) + "\""; }

// File name without its folder and last extension: "a/b.tar.gz" gives "b.tar". A dot in first
// position is not taken for an extension, so ".png" stays whole, and a path ending in a slash
// gives "frame", so the result is never empty.
std::string baseStem(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name.empty() ? "frame" : name;
}

// Business names of the configuration directory: NAME.bin files and
// NAME/NAME.bin folders.
std::vector<std::string> businessesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::vector<std::string> entries;
    // A folder that cannot be opened gives an empty list, which to the caller simply means there
    // is nothing to suggest. The names are copied first so that the directory handle is closed
    // before the stat calls.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) entries.emplace_back(e->d_name);
        closedir(d);
    }
    struct stat st;
    for (const auto& e : entries) {
        // Skips "." and ".." together with hidden entries.
        if (e.empty() || e[0] == '.') continue;
        // A match needs a regular file, or a link to one, because stat follows links. An entry
        // that fails this test is still tried as a folder below. The list keeps the order of
        // readdir and can hold a name twice if both layouts exist.
        if (e.size() > 4 && e.compare(e.size() - 4, 4, ".bin") == 0 && stat((dir + "/" + e).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(e.substr(0, e.size() - 4));
        else if (stat((dir + "/" + e + "/" + e + ".bin").c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(e);
    }
    return names;
}

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn a into b. One row of the usual table is enough, as each cell needs only its left, upper and
// upper-left neighbours. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, and the last cell
// gives 1.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diag holds the upper-left value of the previous row, which row[0] = i would otherwise
        // destroy.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the cell is overwritten, because it becomes the upper-left neighbour of
            // the next column.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// ", did you mean 'X'?" for a name close to one of the directory's businesses.
std::string suggestion(const std::string& name, const std::string& dir) {
    std::string best;
    size_t bestDistance = 3;  // at most two edits away
    for (const auto& candidate : businessesIn(dir)) {
        size_t d = editDistance(name, candidate);
        // The strict comparison keeps the first of several equally close names, and with the
        // starting value of 3 it drops everything at distance 3 or more.
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best.empty() ? "" : "; did you mean '" + best + "'?";
}

struct Options {
    std::string configDir;
    std::vector<std::string> businesses;
    std::vector<std::string> inputs;
    unsigned flags = 0;
    bool spam = false;
    bool allowCorrupt = false;
    std::string output;
    std::string drawDir;
    unsigned long warmup = 0, repeat = 0, threads = 0;
    bool bench = false;
    vttools::ProgressBar::Mode progress = vttools::ProgressBar::Mode::Auto;
};

// 0 to go on, otherwise the exit status (after a message).
int parseArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            // Every later argument is an image or folder, even one that
            // starts with '-'.
            o.inputs.insert(o.inputs.end(), argv + i + 1, argv + argc);
            break;
        }
        static const std::set<std::string> withValue = {"--config-dir", "--business", "--flags",  "--output",
                                                        "--draw",       "--warmup",   "--repeat", "--threads"};
        if (withValue.count(a)) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vantrel-run: %s needs a value\n", a.c_str());
                return kUsage;
            }
            const char* v = argv[++i];
            unsigned long n = 0;
            if (a == "--config-dir") {
                o.configDir = v;
            } else if (a == "--business") {
                o.businesses.emplace_back(v);
            } else if (a == "--output") {
                o.output = v;
            } else if (a == "--draw") {
                o.drawDir = v;
            } else if (a == "--flags") {
                if (!parseCount(v, 0xFFFFFFFFul, n)) {
                    std::fprintf(stderr, "vantrel-run: --flags needs a number, got '%s'\n", v);
                    return kUsage;
                }
                o.flags = (unsigned)n;
            } else if (!parseCount(v, a == "--threads" ? 64 : 100000000ul, n) || (a != "--warmup" && n == 0)) {
                std::fprintf(stderr, "vantrel-run: %s needs a whole number%s, got '%s'\n", a.c_str(),
                             a == "--threads" ? " from 1 to 64" : a == "--warmup" ? "" : " of at least 1", v);
                return kUsage;
            } else if (a == "--warmup") {
                o.warmup = n;
                o.bench = true;
            } else if (a == "--repeat") {
                o.repeat = n;
                o.bench = true;
            } else {
                o.threads = n;
            }
        } else if (a == "--spam") {
            o.spam = true;
        } else if (a == "--allow-corrupt") {
            o.allowCorrupt = true;
        } else if (a == "--progress") {
            o.progress = vttools::ProgressBar::Mode::On;
        } else if (a == "--no-progress") {
            o.progress = vttools::ProgressBar::Mode::Off;
        } else if (a == "--version") {
            std::printf("vantrel-run %s (library %s)\n", Vantrel::kVantrelVersion, Vantrel::kVantrelVersion);
            return -1;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return -1;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "vantrel-run: unknown option %s\n", a.c_str());
            usage(stderr);
            return kUsage;
        } else {
            o.inputs.push_back(a);
        }
    }
    if (o.configDir.empty() || o.businesses.empty() || o.inputs.empty()) {
        std::fprintf(stderr, "vantrel-run: --config-dir, at least one --business and one image are required\n");
        usage(stderr);
        return kUsage;
    }
    if (!vttools::isDirectory(o.configDir)) {
        std::fprintf(stderr, "vantrel-run: configuration directory '%s' does not exist\n", o.configDir.c_str());
        return kUsage;
    }
    if (o.bench && o.repeat == 0) o.repeat = 1;
    return 0;
}

// Latency samples of a benchmark, per business and for the whole frame.
struct Samples {
    // Names in the order they were first seen, which the map would lose by sorting. Each name here
    // has an entry in business, and printSummary relies on that when it calls at().
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> business;
    std::vector<double> frame;
};

// Reports the same figures twice: a table for people on standard error and one JSON object on the
// result stream, after the lines of the frames.
void printSummary(FILE* json, const Samples& s, const Options& o, size_t images) {
    auto line = [](const char* name, const vttools::LatencySummary& l) {
        std::fprintf(stderr, "%-24s %7zu %9.3f %9.3f %9.3f %9.3f %10.1f\n", name, l.runs, l.min, l.median, l.p90,
                     l.max, l.fps);
    };
    auto member = [](const vttools::LatencySummary& l) {
        return Vantrel::stringFormat("{\"runs\":%zu,\"min_ms\":%.3f,\"median_ms\":%.3f,\"p90_ms\":%.3f,", l.runs, l.min,
                                     l.median, l.p90) +
               Vantrel::stringFormat("\"max_ms\":%.3f,\"mean_ms\":%.3f,\"fps\":%.1f}", l.max, l.mean, l.fps);
    };
    const long rss = vttools::peakResidentKiB();
    std::fprintf(stderr, "benchmark: %zu image(s) x %lu timed run(s) after %lu warm-up run(s), %d engine thread(s)\n",
                 images, o.repeat, o.warmup, Vantrel::getNumOfCores());
    std::fprintf(stderr, "%-24s %7s %9s %9s %9s %9s %10s\n", "latency (ms)", "runs", "min", "median", "p90", "max",
                 "fps");
    std::string businesses;
    for (const auto& name : s.order) {
        vttools::LatencySummary l = vttools::summarize(s.business.at(name));
        line(name.c_str(), l);
        // The comma goes in front of each member except the first, so no trailing comma has to be
        // removed.
        businesses += (businesses.empty() ? "" : ",") + jsonString(name) + ":" + member(l);
    }
    vttools::LatencySummary f = vttools::summarize(s.frame);
    line("whole frame", f);
    std::fprintf(stderr, "peak resident memory: %.1f MiB\n", (double)rss / 1024.0);
    std::fprintf(json,
                 "{\"benchmark\":{\"images\":%zu,\"warmup\":%lu,\"repeat\":%lu,\"threads\":%d,\"peak_rss_kib\":%ld,"
                 "\"businesses\":{%s},\"frame\":%s}}\n",
                 images, o.warmup, o.repeat, Vantrel::getNumOfCores(), rss, businesses.c_str(), member(f).c_str());
}

// The picture file of each image: DIR/<image name>.png, and for a later
// image of the same name <image name>-2.png, -3, ... in input order.
std::vector<std::string> pictureNames(const std::vector<std::string>& images, const std::string& dir) {
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (const auto& path : images) {
        std::string stem = baseStem(path), name = stem;
        for (int n = 2; taken.count(name); ++n) name = stem + "-" + std::to_string(n);
        taken.insert(name);
        out.push_back(dir + "/" + name + ".png");
    }
    return out;
}

// Writes the picture of one frame; false with the reason.
bool writePicture(const cv::Mat& rgb, const std::string& text, const std::string& picture, std::string& why) {
    cv::Mat bgr;
    if (!vttools::drawResults(rgb, text, bgr, why)) return false;
    std::vector<uchar> png;
    try {
        if (!cv::imencode(".png", bgr, png)) {
            why = "the picture cannot be encoded";
            return false;
        }
    } catch (const cv::Exception& e) {
        why = e.what();
        return false;
    }
    if (!vttools::writeFileReplacing(picture, std::string(png.begin(), png.end()), why)) return false;
    return true;
}

int runImages(int argc, char** argv) {
    Options o;
    if (int rc = parseArguments(argc, argv, o)) return rc < 0 ? 0 : rc;

    int status = kOk;
    auto raise = [&status](int s) {
        if (s > status) status = s;
    };

    // Inputs: image files as given, folders as their images sorted by name.
    std::vector<std::string> images;
    for (const auto& in : o.inputs) {
        if (!vttools::isDirectory(in)) {
            images.push_back(in);
            continue;
        }
        std::string error;
        size_t before = images.size();
        if (!vttools::listImages(in, images, error)) {
            std::fprintf(stderr, "vantrel-run: cannot read folder '%s': %s\n", in.c_str(), error.c_str());
            raise(kImageRefused);
        } else if (images.size() == before) {
            std::fprintf(stderr, "vantrel-run: folder '%s' holds no image files\n", in.c_str());
            raise(kImageRefused);
        }
    }

    // No output may be an input (an image, a configuration or model file)
    // or another output: that is found before anything is written.
    const std::vector<std::string> pictures = o.drawDir.empty() ? std::vector<std::string>()
                                                                : pictureNames(images, o.drawDir);
    {
        std::vector<vttools::NamedPath> inputs = vttools::businessFiles(o.configDir, o.businesses), outputs;
        for (const auto& path : images) inputs.emplace_back(path, "the image");
        if (!o.output.empty()) outputs.emplace_back(o.output, "the --output file");
        for (const auto& picture : pictures) outputs.emplace_back(picture, "the picture");
        const std::string conflict = vttools::outputConflict(inputs, outputs);
        if (!conflict.empty()) {
            std::fprintf(stderr, "vantrel-run: %s; nothing was run\n", conflict.c_str());
            return kUsage;
        }
    }

    // Only JSON reaches the real standard output (or the output file).
    FILE* json = vttools::claimStdout();
    if (!json) {
        std::fprintf(stderr, "vantrel-run: cannot set up standard output: %s\n", std::strerror(errno));
        return kWriteFailed;
    }
    vttools::ReplacingFile outputFile;
    if (!o.output.empty()) {
        std::string error;
        if (!outputFile.open(o.output, error)) {
            std::fprintf(stderr, "vantrel-run: %s\n", error.c_str());
            return kWriteFailed;
        }
        std::fclose(json);
        json = outputFile.stream();
    }
    std::string why;
    if (!o.drawDir.empty() && !vttools::makeDirectory(o.drawDir, why)) {
        std::fprintf(stderr, "vantrel-run: cannot create the picture folder '%s': %s\n", o.drawDir.c_str(),
                     why.c_str());
        return kWriteFailed;
    }

    if (o.threads) Vantrel::setHostNumOfCores((int)o.threads);
    // One multitask object per business, built first, each while the log
    // is watched for what an inference runtime says when it refuses a
    // model; then the object of all businesses, which the library's cache
    // gives the same businesses. Each business is run and timed on its own
    // with the tool's steady clock, and their results are encoded together
    // by the object of all, as its own run would.
    std::unique_ptr<Vantrel::VTMultitaskImpl> built;
    std::map<std::string, std::unique_ptr<Vantrel::VTMultitaskImpl>> single;
    std::map<std::string, std::string> runtimeSaid;
    try {
        for (const auto& name : o.businesses) {
            if (single.count(name)) continue;
            vttools::LogLines log;
            single[name].reset(new Vantrel::VTMultitaskImpl(o.configDir, {name}));
            const std::vector<std::string> said = log.runtime();
            if (!said.empty()) runtimeSaid[name] = said.front();
        }
        // Its log lines would repeat those of the objects above.
        vttools::QuietStreams quiet;
        built.reset(new Vantrel::VTMultitaskImpl(o.configDir, o.businesses));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vantrel-run: not enough memory to build the businesses\n");
        return kBusinessFailed;
    }
    Vantrel::VTMultitaskImpl& multitask = *built;
    std::vector<Vantrel::VTMultitaskImpl*> singles;
    bool allLoaded = true;
    for (const auto& b : multitask.businessStatus()) {
        if (b.built) singles.push_back(single[b.name].get());
        if (b.code == 0 && b.built) continue;
        std::string where;
        if (b.code == -1 && !b.built)
            where = " (looked for " + o.configDir + "/" + b.name + ".bin and " + o.configDir + "/" + b.name + "/" +
                    b.name + ".bin" + suggestion(b.name, o.configDir) + ")";
        allLoaded = false;
        if (runtimeSaid.count(b.name)) where += "; the runtime says: " + runtimeSaid[b.name];
        std::fprintf(stderr, "vantrel-run: business '%s' failed to load: code %d, %s%s\n", b.name.c_str(), b.code,
                     vttools::loadFailureText(b.code, b.built).c_str(), where.c_str());
        raise(kBusinessFailed);
    }

    const bool terminal = isatty(STDERR_FILENO) == 1;
    vttools::ProgressBar progress(stderr, images.size() * (o.bench ? o.warmup + o.repeat : 1), o.progress, terminal);
    size_t done = 0, analysed = 0;
    Samples samples;
    for (size_t index = 0; index < images.size(); ++index) {
        const std::string& path = images[index];
        const unsigned long runs = o.bench ? o.warmup + o.repeat : 1;
        // One line per input, in order, naming its image: a record holding
        // the frame's text, or the reason it was refused (the records of
        // vantrel-scan).
        auto emit = [&](const std::string& line) {
            if (std::fprintf(json, "%s\n", line.c_str()) >= 0 && std::fflush(json) == 0) return true;
            progress.finish();
            std::fprintf(stderr, "vantrel-run: cannot write the results: %s\n", std::strerror(errno));
            return false;
        };
        auto refuse = [&](const std::string& why) {
            progress.finish();
            std::fprintf(stderr, "vantrel-run: cannot read image '%s': %s\n", path.c_str(), why.c_str());
            raise(kImageRefused);
            done += runs;
            return emit("{\"image\":" + jsonString(path) + ",\"error\":" + jsonString(why) + "}");
        };
        cv::Mat rgb;
        std::string error;
        bool damaged = false;
        if (!vttools::loadImage(path, rgb, error, o.allowCorrupt, &damaged)) {
            if (!refuse(error + (damaged ? vttools::kAllowCorruptHint : ""))) return kWriteFailed;
            continue;
        }
        Vantrel::VTMat frame;
        vttools::borrowFrame(rgb, frame);

        std::string text, drawText;
        bool spam = false, answered = false;
        try {
            for (unsigned long k = 0; k < runs; ++k) {
                const bool last = k + 1 == runs;
                if (multitask.statusCode() != 0) {
                    // No businesses at all: the library's error envelope.
                    text = multitask.predict(frame, o.flags);
                    drawText = text;
                } else {
                    auto start = std::chrono::steady_clock::now();
                    Vantrel::MultitaskResult_t result;
                    std::vector<double> businessMs;
                    for (auto& single : singles) {
                        auto begin = std::chrono::steady_clock::now();
                        Vantrel::MultitaskResult_t one = single->run(frame);
                        const double ms = millisecondsSince(begin);
                        for (auto& r : one.results) {
                            result.results.push_back(std::move(r));
                            businessMs.push_back(ms);
                        }
                        result.time += ms;
                    }
                    Vantrel::AggInfo agg;
                    text = multitask.encodeMultiTaskResult(result, agg, o.flags);
                    const double ms = millisecondsSince(start);
                    answered = std::any_of(result.results.begin(), result.results.end(), [](const auto& r) {
                        return r.second && r.second->code == 0;
                    });
                    // The verdict of this very run: any business marking the
                    // frame as spam makes it spam, as the library's isSpam says.
                    spam = agg.spamInfo.isSpam;
                    if (o.bench && k >= o.warmup) {
                        samples.frame.push_back(ms);
                        for (size_t r = 0; r < result.results.size(); ++r) {
                            const std::string& name = result.results[r].first;
                            if (!samples.business.count(name)) samples.order.push_back(name);
                            samples.business[name].push_back(businessMs[r]);
                        }
                    }
                    if (last && !o.drawDir.empty()) {
                        Vantrel::AggInfo drawAgg;
                        drawText = o.flags == vttools::kDrawFlags
                                       ? text
                                       : multitask.encodeMultiTaskResult(result, drawAgg, vttools::kDrawFlags);
                    }
                }
                progress.update(++done);
            }
        } catch (const std::bad_alloc&) {
            done = (index + 1) * runs;
            if (!refuse("not enough memory to analyse the image")) return kWriteFailed;
            continue;
        }
        ++analysed;
        // A business that failed to load explains its frames already.
        if (!answered && allLoaded) raise(kNoResult);
        if (!emit("{\"image\":" + jsonString(path) + ",\"result\":" + text + "}") ||
            (o.spam && !emit("{\"image\":" + jsonString(path) + ",\"spam\":" + (spam ? "true" : "false") + "}")))
            return kWriteFailed;
        if (!o.drawDir.empty() && !writePicture(rgb, drawText, pictures[index], why)) {
            progress.finish();
            std::fprintf(stderr, "vantrel-run: cannot write the picture '%s': %s\n", pictures[index].c_str(),
                         why.c_str());
            raise(kWriteFailed);
        }
    }
    progress.finish();
    if (o.bench && !samples.frame.empty()) printSummary(json, samples, o, analysed);
    std::string error;
    if (o.output.empty() ? std::fclose(json) != 0 : !outputFile.commit(error)) {
        std::fprintf(stderr, "vantrel-run: cannot write the results: %s\n",
                     error.empty() ? std::strerror(errno) : error.c_str());
        raise(kWriteFailed);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return vttools::guardedMain("vantrel-run", kImageRefused, [&] { return runImages(argc, argv); });
}
