/*
 * The factories here create no kernel; each returns a null pointer to its caller.
 */
#include "util.h"
namespace vtgraph {
std::unique_ptr<Kernel> makeTransposeConv2D() { return nullptr; }
std::unique_ptr<Kernel> makeBatchMatMul() { return nullptr; }
std::unique_ptr<Kernel> makeDensify() { return nullptr; }
std::unique_ptr<Kernel> makeLstm() { return nullptr; }
}  // namespace vtgraph
