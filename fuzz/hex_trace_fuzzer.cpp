// PrintHexBlob over blobs of any size, and TraceError over any text and code: the hex text and
// the trace line each stay within their 255 characters, cut exactly where they should be.
#include "common/win32.h"
#include "common/common.h"
#include "tests/support/layer_control.h"
#include "sa/sa.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);

    CompatReset();
    if (input.ConsumeBool()) {
        const size_t blobSize = input.ConsumeIntegralInRange<size_t>(0, 4096);
        // Exactly the bytes the size names, on the heap, so a read past them is caught.
        std::vector<UINT8> bytes = input.ConsumeBytes<UINT8>(blobSize);
        FWP_BYTE_BLOB blob;
        blob.size = (UINT32)bytes.size();
        blob.data = bytes.empty() ? NULL : bytes.data();

        PrintHexBlob(&blob);
        std::string digits;
        for (size_t i = 0; i < bytes.size() && i < 128; ++i) {
            char pair[3];
            snprintf(pair, sizeof(pair), "%02X", bytes[i]);
            digits += pair;
        }
        if (digits.size() > 255)
            digits.resize(255);
        if (CompatTakeConsoleOutput() != " [ " + digits + " ]")
            abort();
    } else {
        const DWORD code = input.ConsumeIntegral<UINT32>();
        const std::string text = input.ConsumeRemainingBytesAsString();

        TraceError(text.c_str(), code);
        char hex[16];
        snprintf(hex, sizeof(hex), "%x", code);
        // The text ends at its first NUL, as any C string does.
        std::string expected = "ERROR: " + std::string(text.c_str()) + " - 0x" + hex + "\n";
        if (expected.size() > 255)
            expected.resize(255);
        const std::vector<std::string> lines = CompatTakeDebugLines();
        if (lines.size() != 1 || lines[0] != expected)
            abort();
    }
    return 0;
}
