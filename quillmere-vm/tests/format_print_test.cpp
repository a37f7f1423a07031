#include "quillmere-vm/src/format_print.hpp"

#include <gtest/gtest.h>
