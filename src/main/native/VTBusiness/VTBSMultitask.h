// The native methods of the Java class com.pellux.vantrel.VTMtUtil, registered
// by JNI_OnLoad:
//   "c1"   (Ljava/lang/String;[Ljava/lang/String;)J   createMultitaskOneDir
//   "c2"   (Ljava/util/List;)J                         createMultitask
//   "rm"   (J)V                                        releaseMultitask
//   "r1"   (JLandroid/graphics/Bitmap;I)Ljava/lang/String;  run
//   "r2"   (J[BIIII)Ljava/lang/String;                 runRawData
//   "ism1" (JLandroid/graphics/Bitmap;)Z               isSpam
//   "ism2" (J[BIII)Z                                   isSpamRawData
//   "v"    ()Ljava/lang/String;                        vantrelVersion
//
// A handle is the address of a VTMultitaskImpl widened to a jlong, 0 for none;
// the Java side owns the object until it calls rm. The bridge's one state is
// the process-wide table of live handles: a value that is not in it (never
// made, or released) answers like a handle that could not be built (the "-5"
// envelope from r1/r2, false from ism1/ism2, nothing from rm), and an rm while
// calls on the handle run releases the object when the last of them ends.
// (A released handle's address may be given to a later object: the value then
// names that object.)
// Texts are returned as proper UTF-16 (invalid UTF-8 bytes become U+FFFD).
#pragma once

#include <jni.h>

jlong createMultitaskOneDir(JNIEnv* env, jclass clazz, jstring configDir, jobjectArray businessNames);
// pairList: a java.util.List of android.util.Pair (first: business name,
// second: configuration directory).
jlong createMultitask(JNIEnv* env, jclass clazz, jobject pairList);
void releaseMultitask(JNIEnv* env, jclass clazz, jlong handle);
// flags: detail flags (1 businesses, 2 debug, 4 faces).
jstring run(JNIEnv* env, jclass clazz, jlong handle, jobject bitmap, jint flags);
jstring runRawData(JNIEnv* env, jclass clazz, jlong handle, jbyteArray data, jint height, jint width, jint format,
                   jint flags);
jboolean isSpam(JNIEnv* env, jclass clazz, jlong handle, jobject bitmap);
jboolean isSpamRawData(JNIEnv* env, jclass clazz, jlong handle, jbyteArray data, jint height, jint width,
                       jint format);
jstring vantrelVersion(JNIEnv* env, jclass clazz);

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);
