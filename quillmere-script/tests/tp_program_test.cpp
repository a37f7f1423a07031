#include "quillmere-script/src/tp_program.hpp"

#include <gtest/gtest.h>

namespace quillmere::script {
namespace {
}  // namespace
}  // namespace quillmere::script
