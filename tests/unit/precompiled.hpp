#pragma once
// Precompiled into the unit test program: the library headers plus GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/precompiled.hpp"
