#!/usr/bin/python3
"""Builds the bundled example configuration directory from the shared model set.

    make-examples.py --pack PATH/vantrel-pack --fingerprint PATH/vantrel-fingerprint --flatc PATH/flatc \
                     --schema schema/VantrelConf.fbs --models DIR --out DIR [--run PATH/vantrel-run]

Every example business gets its enciphered model file(s) and its configuration
binary in --out. Examples whose source files are missing are skipped with a
message naming the missing files; the exit status is 1 when none could be made.
"""
import argparse
import json
import os
import struct
import subprocess
import sys


def pack(args, src, dst):
    out = subprocess.run([args.pack, src, dst], check=True, capture_output=True, text=True).stdout
    return json.loads("{" + out.replace("\n", " ") + "}")


def pack_caffe(args, prototxt, caffemodel, dst):
    out = subprocess.run([args.pack, "--caffe-bundle", prototxt, caffemodel, dst], check=True, capture_output=True,
                         text=True).stdout
    return json.loads("{" + out.replace("\n", " ") + "}")


def write_config(args, name, conf):
    json_path = os.path.join(args.out, name + ".json")
    with open(json_path, "w") as f:
        json.dump(conf, f, indent=1)
    subprocess.run([args.flatc, "--no-warnings", "-b", "-o", args.out, args.schema, json_path], check=True)


def classifier(args):
    """CV_Single over the uint8 MobileNet v1: ImageNet labels, low-confidence
    tops folded into the normal label "0", and "macaw" as a spam class."""
    model = os.path.join(args.models, "tflite", "mobilenet_v1_0.25_128_quant.tflite")
    labels_file = os.path.join(args.models, "tflite", "imagenet_labels.txt")
    missing = [p for p in (model, labels_file) if not os.path.isfile(p)]
    if missing:
        return missing
    with open(labels_file) as f:
        labels = [line.rstrip("\n") for line in f]
    packed = pack(args, model, os.path.join(args.out, "mobilenet_v1_quant.bin"))
    conf = {
        "business": "classifier",
        "factory_sign": "CV_Single",
        "modelTasks": [{
            "engine": 1,
            "tech": "Classification",
            "ordinal": 0,
            "model_name": "mobilenet_v1_quant.bin",
            "model_version": "1.0",
            **packed,
            "preprocess_type": "cvConfig",
            "preprocess": {"inputShape": [1, 128, 128, 3],
                           "transform": {"normType": 2, "padType": 0, "padValue": 0, "colorSpace": "RGB"}},
            "postprocess": {
                "chain": ["VTPostClassify", "VTPostThreshold", "VTPostAggInfo"],
                "content": {
                    "database": {"labels": labels},
                    "restrictions": [{"label": "all", "threshold": {"low": 0.0, "high": 0.3}, "alias": "0"}],
                    "spam_labels": [{"name": "Block", "labels": ["macaw"]}],
                },
            },
        }],
    }
    write_config(args, "classifier", conf)
    return []


def similar(args):
    """CV_Similar with a block list of two example images ("parrot" blocked,
    "portrait" only listed) and a re-encoded, 10% smaller copy of the parrot
    as the frame that must be recognised."""
    parrot = os.path.join(args.models, "images", "parrot.jpg")
    portrait = os.path.join(args.models, "images", "grace_hopper.bmp")
    missing = [p for p in (parrot, portrait) if not os.path.isfile(p)]
    if missing:
        return missing
    import cv2
    img = cv2.imread(parrot, cv2.IMREAD_COLOR)
    h, w = img.shape[:2]
    copy = cv2.resize(img, (int(w * 0.9), int(h * 0.9)), interpolation=cv2.INTER_AREA)
    cv2.imwrite(os.path.join(args.out, "parrot_copy.jpg"), copy, [cv2.IMWRITE_JPEG_QUALITY, 80])
    out = subprocess.run([args.fingerprint, "--database", "--threshold", "0.9",
                          "parrot=" + parrot, "portrait=" + portrait],
                         check=True, capture_output=True, text=True).stdout
    database = json.loads("{" + out + "}")["database"]
    conf = {
        "business": "similar",
        "factory_sign": "CV_Similar",
        "modelTasks": [{
            "ordinal": 0,
            "tech": "NoDeepModel",
            "postprocess": {
                "chain": ["VTPostAggInfo"],
                "content": {"database": database,
                            "spam_labels": [{"name": "Block", "labels": ["parrot"]}]},
            },
        }],
    }
    write_config(args, "similar", conf)
    return []


def yolox_task(args, ordinal, threshold):
    """The YOLOX-nano COCO detector through the MNN engine: BGR 0..255, letterboxed
    into the top-left corner of 416x416 with 114, the "YOLOX" head (IoU limit
    0.45, class scores above 0.3)."""
    model = os.path.join(args.models, "onnx", "yolox_nano.onnx")
    labels_file = os.path.join(args.models, "onnx", "coco_classes.txt")
    missing = [p for p in (model, labels_file) if not os.path.isfile(p)]
    if missing:
        return None, missing
    with open(labels_file) as f:
        labels = [line.rstrip("\n") for line in f]
    # Packed once: the detector and pose businesses share the file.
    if not hasattr(args, "yolox_packed"):
        args.yolox_packed = pack(args, model, os.path.join(args.out, "yolox_nano.bin"))
    packed = args.yolox_packed
    database = {"labels": labels}
    if threshold is not None:
        database["threshold"] = threshold
    return {
        "engine": 2,
        "tech": "Detection",
        "ordinal": ordinal,
        "model_name": "yolox_nano.bin",
        "model_version": "1.0",
        **packed,
        "kv_interger": [{"key": "nms_thresh", "value": 45}, {"key": "conf_thresh", "value": 30}],
        "preprocess_type": "cvConfig",
        "preprocess": {"inputShape": [1, 3, 416, 416],
                       "transform": {"normType": 2, "padType": 1, "padValue": 114, "colorSpace": "BGR"}},
        "postprocess": {"chain": ["VTPostDetect2"], "content": {"head_type": "YOLOX", "database": database}},
    }, []


def detector(args):
    """CV_Single over YOLOX-nano: COCO objects (the kites and the people on the beach)."""
    task, missing = yolox_task(args, 0, None)
    if missing:
        return missing
    write_config(args, "detector", {"business": "detector", "factory_sign": "CV_Single", "modelTasks": [task]})
    return []


def pose(args):
    """CV_HumanPose: YOLOX-nano persons (score 0.5 and more), each 3:4 crop through
    the hourglass pose model (14 joints), adapted by adapt_pose_model.py."""
    source = os.path.join(args.models, "tflite", "pose_hourglass_48x48x14.tflite")
    if not os.path.isfile(source):
        return [source]
    task, missing = yolox_task(args, 0, 0.5)
    if missing:
        return missing
    here = os.path.dirname(os.path.abspath(__file__))
    adapted = os.path.join(args.out, "pose_hourglass_64x48x14_argmax.tflite")
    subprocess.run(["/usr/bin/python3", os.path.join(here, "adapt_pose_model.py"), "--flatc", args.flatc,
                    "--schema", os.path.join(here, "..", "platform", "tflite", "schema", "tflite_model.fbs"),
                    "--source", source, "--out", adapted], check=True, capture_output=True)
    packed = pack(args, adapted, os.path.join(args.out, "pose_hourglass.bin"))
    os.remove(adapted)
    keypoints = {
        "engine": 1,
        "tech": "KeyPoint",
        "ordinal": 1,
        "model_name": "pose_hourglass.bin",
        "model_version": "1.0",
        **packed,
        "kv_interger": [{"key": "joint_num", "value": 14}, {"key": "min_box_len", "value": 32}],
        "preprocess_type": "cvConfig",
        "preprocess": {"inputShape": [1, 192, 192, 3],
                       "transform": {"normType": 2, "padType": 0, "colorSpace": "BGR"}},
        "postprocess": {"chain": ["VTPostKeyPoint"]},
    }
    write_config(args, "pose", {"business": "pose", "factory_sign": "CV_HumanPose", "modelTasks": [task, keypoints]})
    return []


def qr_frames(args):
    """Two example frames: a code with a payload full of JSON metacharacters on
    the kite photograph stretched to 1280x720, and a small, soft code (about
    two pixels per module, blurred) that is only read after the two-fold
    super-resolution."""
    import cv2
    import numpy as np
    encoder = cv2.QRCodeEncoder.create()
    photo = cv2.imread(os.path.join(args.models, "images", "kite_and_cold.jpg"), cv2.IMREAD_COLOR)
    frame = cv2.resize(photo, (1280, 720), interpolation=cv2.INTER_AREA)
    code = encoder.encode('He said "hi" \\ {"e_c":0} </b>')
    code = cv2.resize(code, None, fx=5, fy=5, interpolation=cv2.INTER_NEAREST)
    code = cv2.copyMakeBorder(code, 20, 20, 20, 20, cv2.BORDER_CONSTANT, value=255)
    frame[260:260 + code.shape[0], 760:760 + code.shape[1]] = cv2.cvtColor(code, cv2.COLOR_GRAY2BGR)
    cv2.imwrite(os.path.join(args.out, "qr_photo.png"), frame)
    code = encoder.encode("SMALL-AND-SOFT")
    code = cv2.resize(code, None, fx=8, fy=8, interpolation=cv2.INTER_NEAREST)
    code = cv2.GaussianBlur(code, (0, 0), 0.6 * 8)
    code = cv2.resize(code, None, fx=2 / 8, fy=2 / 8, interpolation=cv2.INTER_LINEAR)
    small = np.random.default_rng(1).integers(200, 230, (400, 400)).astype(np.uint8)
    small[133:133 + code.shape[0], 200:200 + code.shape[1]] = code
    cv2.imwrite(os.path.join(args.out, "qr_small_soft.png"), small)


def qrcode(args):
    """CV_QRCode over the Caffe QR detector and super-resolution models. The
    detector's network text is adapted to the rows of the "QRCode" head by
    scripts/adapt_qr_detector.py (into --out, removed once packed); the weights
    are used as they are. Also writes the example frames of qr_frames."""
    caffe = os.path.join(args.models, "caffe")
    det_text, det_weights = os.path.join(caffe, "qr_detect.prototxt"), os.path.join(caffe, "qr_detect.caffemodel")
    sr_text, sr_weights = os.path.join(caffe, "qr_sr.prototxt"), os.path.join(caffe, "qr_sr.caffemodel")
    photo = os.path.join(args.models, "images", "kite_and_cold.jpg")
    missing = [p for p in (det_text, det_weights, sr_text, sr_weights, photo) if not os.path.isfile(p)]
    if missing:
        return missing
    adapted = os.path.join(args.out, "qr_detect_rows.prototxt")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "adapt_qr_detector.py")
    subprocess.run(["/usr/bin/python3", script, det_text, adapted], check=True)
    det = pack_caffe(args, adapted, det_weights, os.path.join(args.out, "qr_detect.bin"))
    os.remove(adapted)
    sr = pack_caffe(args, sr_text, sr_weights, os.path.join(args.out, "qr_sr.bin"))
    # Grey pixels in as x / 255; the engine stretches the frame over the
    # input, which the business sizes to about 160000 pixels per frame.
    grey = {"inputShape": [1, 1, 384, 384],
            "transform": {"normType": 3, "means": [0.0], "stds": [1.0 / 255], "padType": 0, "colorSpace": "GRAY"}}
    conf = {
        "business": "qrcode",
        "factory_sign": "CV_QRCode",
        "modelTasks": [
            {"engine": 2, "tech": "Detection", "ordinal": 0, "model_name": "qr_detect.bin", "model_version": "1.0",
             **det, "preprocess_type": "cvConfig", "preprocess": grey,
             "kv_interger": [{"key": "min_detect_size", "value": 20}],
             "postprocess": {"chain": ["VTPostDetect2"],
                             "content": {"head_type": "QRCode", "database": {"threshold": 0.3}}}},
            {"engine": 2, "tech": "RawInference", "ordinal": 1, "model_name": "qr_sr.bin", "model_version": "1.0",
             **sr, "preprocess_type": "cvConfig", "preprocess": grey},
        ],
    }
    write_config(args, "qrcode", conf)
    qr_frames(args)


def face_boxes(args):
    """CV_Single over the UltraFace RFB-320 face detector given a detection stage by
    adapt_ultraface_detector.py: (x - 127) / 128, stretched to 320x240, faces
    scoring 0.7 and more, IoU limit 0.3."""
    source = os.path.join(args.models, "tflite", "ultraface_rfb320_raw.tflite")
    if not os.path.isfile(source):
        return [source]
    here = os.path.dirname(os.path.abspath(__file__))
    adapted = os.path.join(args.out, "ultraface_rfb320_stage.tflite")
    subprocess.run(["/usr/bin/python3", os.path.join(here, "adapt_ultraface_detector.py"), "--flatc", args.flatc,
                    "--schema", os.path.join(here, "..", "platform", "tflite", "schema", "tflite_model.fbs"),
                    "--source", source, "--out", adapted], check=True, capture_output=True)
    face_stage_business(args, "face_boxes", adapted, "ultraface_stage.bin", 1, [1, 240, 320, 3])
    return []


def face_stage_business(args, name, adapted, model_name, engine, shape):
    """A CV_Single business over an UltraFace file with a detection stage:
    (x - 127) / 128, stretched to 320x240, faces scoring 0.7 and more."""
    packed = pack(args, adapted, os.path.join(args.out, model_name))
    os.remove(adapted)
    task = {
        "engine": engine,
        "tech": "Detection",
        "ordinal": 0,
        "model_name": model_name,
        "model_version": "1.0",
        **packed,
        "preprocess_type": "cvConfig",
        "preprocess": {"inputShape": shape,
                       "transform": {"normType": 3, "means": [127, 127, 127],
                                     "stds": [0.0078125, 0.0078125, 0.0078125], "padType": 0, "colorSpace": "RGB"}},
        "postprocess": {"chain": ["VTPostDetect"], "content": {"database": {"labels": ["face"], "threshold": 0.7}}},
    }
    write_config(args, name, {"business": name, "factory_sign": "CV_Single", "modelTasks": [task]})


def face_boxes_mnn(args):
    """face_boxes with the UltraFace MNN file through the MNN engine: the shared
    .mnn kept whole, given the same detection stage by adapt_ultraface_mnn.py
    (NCHW input, the same preprocessing, threshold and IoU limit)."""
    source = os.path.join(args.models, "mnn", "ultraface_rfb320.mnn")
    if not os.path.isfile(source):
        return [source]
    here = os.path.dirname(os.path.abspath(__file__))
    adapted = os.path.join(args.out, "ultraface_rfb320_stage.mnn")
    subprocess.run(["/usr/bin/python3", os.path.join(here, "adapt_ultraface_mnn.py"), "--source", source, "--out",
                    adapted], check=True, capture_output=True)
    face_stage_business(args, "face_boxes_mnn", adapted, "ultraface_stage_mnn.bin", 2, [1, 3, 240, 320])
    return []


def ocr(args):
    """CV_OCR over the three PP-OCR models through the MNN engine: the text
    detector, the orientation classifier and the English recogniser (adapted to
    the five-output form by make_ocr_recogniser.py), with the recogniser's
    dictionary (index 0 the CTC blank, the space last); a copy of the sample
    image turned by 180 degrees reads through the classifier."""
    onnx_dir = os.path.join(args.models, "onnx")
    det = os.path.join(onnx_dir, "ocr_det_en_ppocrv3.onnx")
    cls = os.path.join(onnx_dir, "ocr_cls_ppocr_mobile_v2.onnx")
    rec = os.path.join(onnx_dir, "ocr_rec_en_number_v2.onnx")
    dict_file = os.path.join(onnx_dir, "ocr_en_dict.txt")
    sample = os.path.join(args.models, "images", "ppocr_sample.jpg")
    missing = [p for p in (det, cls, rec, dict_file, sample) if not os.path.isfile(p)]
    if missing:
        return missing
    import cv2
    img = cv2.imread(sample, cv2.IMREAD_COLOR)
    cv2.imwrite(os.path.join(args.out, "ppocr_sample_turned.png"), cv2.rotate(img, cv2.ROTATE_180))
    # The five-output recogniser is made from the shared file next to the
    # configurations and removed once it is enciphered.
    rec5 = os.path.join(args.out, "ocr_rec_en_number_v2_5out.onnx")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "make_ocr_recogniser.py"), rec, rec5], check=True)
    with open(dict_file, encoding="utf-8") as f:
        chars = [line.rstrip("\n") for line in f]
    labels = ["blank"] + chars + [" "]

    def task(ordinal, model, name, version, shape, transform, content, kv=None):
        packed = pack(args, model, os.path.join(args.out, name))
        t = {
            "engine": 2,
            "tech": "RawInference",
            "ordinal": ordinal,
            "model_name": name,
            "model_version": version,
            **packed,
            "preprocess_type": "cvConfig",
            "preprocess": {"inputShape": shape, "transform": transform},
            "postprocess": {"chain": ["VTPostOCR"], "content": content},
        }
        if kv:
            t["kv_interger"] = [{"key": k, "value": v} for k, v in kv.items()]
        return t

    # The models take BGR; the detector (x/255 - mean)/std with the ImageNet
    # constants in that channel order, the others (x/255 - 0.5)/0.5.
    half = {"normType": 3, "means": [127.5] * 3, "stds": [1 / 127.5] * 3, "padType": 0, "colorSpace": "BGR"}
    imagenet = {"normType": 3, "means": [123.675, 116.28, 103.53],
                "stds": [1 / (0.229 * 255), 1 / (0.224 * 255), 1 / (0.225 * 255)],
                "padType": 0, "colorSpace": "BGR"}
    conf = {
        "business": "ocr",
        "factory_sign": "CV_OCR",
        "modelTasks": [
            task(0, det, "ocr_det.bin", "en_PP-OCRv3", [3, 960, 960], imagenet,
                 {"database": {"threshold": 0.6}}, {"unclip_ratio": 150, "max_box_num": 50}),
            # Two classes: the likelier direction wins. With 0.9 the long line of
            # the turned copy, squeezed into 192 columns, would stay unturned.
            task(1, cls, "ocr_cls.bin", "mobile_v2.0", [3, 48, 192], half, {"database": {"threshold": 0.5}}),
            # Six aspect buckets of height 32, widths 160 to 960: a long line
            # is read at its own width instead of squeezed into 320 columns.
            task(2, rec5, "ocr_rec.bin", "en_number_mobile_v2.0",
                 [v for w in range(160, 961, 160) for v in (3, 32, w)], half, {"database": {"labels": labels}}),
        ],
    }
    os.remove(rec5)
    write_config(args, "ocr", conf)
    return []


def face_tasks(args, labels, rows):
    """The two tasks of a CV_FaceReg2 business: the YuNet detector made square,
    with its detection stage and landmarks in the graph (make_face_detector.py),
    letterboxed top-left, faces scoring 0.6 and more; MobileFaceNet (RGB
    0..255) on the aligned 112x112 face against the given enrolled rows."""
    source = os.path.join(args.models, "tflite", "yunet_120x160_float32.tflite")
    embedder = os.path.join(args.models, "tflite", "mobilefacenet_112.tflite")
    missing = [p for p in (source, embedder) if not os.path.isfile(p)]
    if missing:
        return None, missing
    if not hasattr(args, "face_packed"):
        here = os.path.dirname(os.path.abspath(__file__))
        made = os.path.join(args.out, "yunet_faces_160.tflite")
        subprocess.run(["/usr/bin/python3", os.path.join(here, "make_face_detector.py"), "--flatc", args.flatc,
                        "--schema", os.path.join(here, "..", "platform", "tflite", "schema", "tflite_model.fbs"),
                        "--source", source, "--out", made], check=True, capture_output=True)
        args.face_packed = (pack(args, made, os.path.join(args.out, "yunet_faces.bin")),
                            pack(args, embedder, os.path.join(args.out, "mobilefacenet.bin")))
        os.remove(made)
    detect, embed = args.face_packed
    data = list(struct.pack("<%df" % sum(len(r) for r in rows), *[v for r in rows for v in r]))
    return [{
        "engine": 1, "tech": "Detection", "ordinal": 0, "model_name": "yunet_faces.bin", "model_version": "1.0",
        **detect,
        "preprocess_type": "cvConfig",
        "preprocess": {"inputShape": [1, 160, 160, 3], "transform": {"normType": 2, "padType": 1, "colorSpace": "RGB"}},
        "postprocess": {"chain": ["VTPostFaceDetect"], "content": {"database": {"threshold": 0.6}}},
    }, {
        "engine": 1, "tech": "RawInference", "ordinal": 1, "model_name": "mobilefacenet.bin", "model_version": "1.0",
        **embed,
        "preprocess_type": "cvConfig",
        "preprocess": {"inputShape": [1, 112, 112, 3], "transform": {"normType": 2, "padType": 0, "colorSpace": "RGB"}},
        "postprocess": {"chain": ["VTPostFaceRecog"],
                        "content": {"database": {"type": 1, "size": len(rows), "feature_size": 128, "threshold": 0.6,
                                                 "labels": labels, "data": data}}},
    }], []


def faces(args):
    """CV_FaceReg2 with one enrolled person, "grace": her embedding is taken from
    grace_hopper.bmp by running the business with an empty database first. A
    crop of the portrait (grace_crop.jpg) is the frame that must be recognised."""
    portrait = os.path.join(args.models, "images", "grace_hopper.bmp")
    if not os.path.isfile(portrait):
        return [portrait]
    if not args.run:
        return ["--run (vantrel-run, for the enrolled embedding)"]
    tasks, missing = face_tasks(args, [], [])
    if missing:
        return missing
    import cv2
    img = cv2.imread(portrait, cv2.IMREAD_COLOR)
    crop = cv2.resize(img[60:480, 90:470], None, fx=0.7, fy=0.7, interpolation=cv2.INTER_AREA)
    cv2.imwrite(os.path.join(args.out, "grace_crop.jpg"), crop, [cv2.IMWRITE_JPEG_QUALITY, 90])
    write_config(args, "faces_enrol", {"business": "faces_enrol", "factory_sign": "CV_FaceReg2", "modelTasks": tasks})
    out = subprocess.run([args.run, "--config-dir", args.out, "--business", "faces_enrol", "--flags", "1", portrait],
                         check=True, capture_output=True, text=True).stdout
    found = json.loads(out.splitlines()[0])["result"]["faces_enrol"]["faces"]
    if len(found) != 1:
        return ["one face in %s (found %d)" % (portrait, len(found))]
    for name in ("faces_enrol.bin", "faces_enrol.json"):
        os.remove(os.path.join(args.out, name))
    tasks, _ = face_tasks(args, ["grace"], [found[0]["emb"]])
    write_config(args, "faces", {"business": "faces", "factory_sign": "CV_FaceReg2", "modelTasks": tasks})
    return []


def recommend(args):
    """CV_Recommend: the MobileNet classifier, its top class renamed "2-23" on
    every frame by a score window over all labels, followed by face
    recognition that starts without enrolled faces (recommend_faces) and
    enrols every face it does not know under a new identity."""
    model = os.path.join(args.models, "tflite", "mobilenet_v1_0.25_128_quant.tflite")
    if not os.path.isfile(model):
        return [model]
    tasks, missing = face_tasks(args, [], [])
    if missing:
        return missing
    write_config(args, "recommend_faces",
                 {"business": "recommend_faces", "factory_sign": "CV_FaceReg2", "modelTasks": tasks})
    packed = pack(args, model, os.path.join(args.out, "mobilenet_v1_recommend.bin"))
    write_config(args, "recommend", {
        "business": "recommend",
        "factory_sign": "CV_Recommend",
        "sub_business": ["recommend_faces"],
        "modelTasks": [{
            "engine": 1, "tech": "Classification", "ordinal": 0, "model_name": "mobilenet_v1_recommend.bin",
            "model_version": "1.0", **packed,
            "preprocess_type": "cvConfig",
            "preprocess": {"inputShape": [1, 128, 128, 3], "transform": {"normType": 2, "colorSpace": "RGB"}},
            "postprocess": {
                "chain": ["VTPostClassify", "VTPostThreshold", "VTPostAggInfo"],
                "content": {"restrictions": [{"label": "all", "threshold": {"low": 0.0, "high": 1.01},
                                              "alias": "2-23"}]},
            },
        }],
    })
    return []


EXAMPLES = [("classifier", classifier), ("similar", similar), ("detector", detector), ("pose", pose),
            ("face_boxes", face_boxes), ("face_boxes_mnn", face_boxes_mnn), ("ocr", ocr), ("qrcode", qrcode), ("faces", faces), ("recommend", recommend)]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pack", required=True)
    p.add_argument("--fingerprint", required=True)
    p.add_argument("--run", help="vantrel-run, for the enrolled face of the faces example")
    p.add_argument("--flatc", required=True)
    p.add_argument("--schema", required=True)
    p.add_argument("--models", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--only", action="append", help="build only these examples")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    made = 0
    for name, build in EXAMPLES:
        if args.only and name not in args.only:
            continue
        missing = build(args)
        if missing:
            print("make-examples: skipping %s, missing: %s" % (name, ", ".join(missing)), file=sys.stderr)
        else:
            made += 1
    return 0 if made else 1


if __name__ == "__main__":
    sys.exit(main())
