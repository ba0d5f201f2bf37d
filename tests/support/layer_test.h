// The fixture of the host suites: a clean layer per test, with output captured.
#pragma once
#include "tests/support/layer_control.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CompatReset();
    }
    void TearDown() override
    {
        CompatReset();
    }
};
