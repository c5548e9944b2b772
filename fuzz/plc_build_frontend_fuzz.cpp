// plc-build's front end on arbitrary text: lexing, parsing, checking and,
// for inputs without errors, emitting. None of them may crash, hang, read
// out of bounds or leak; every diagnostic must render.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/frontend.h"
#include "emit/emit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::vector<plcb::SourceFile> files;
    files.emplace_back("fuzz.st", std::string(reinterpret_cast<const char *>(data), size));
    auto c = plcb::compile(std::move(files), 0);
    std::string text = c->diags->render();
    if (!c->diags->has_errors()) {
        plcb::EmitOutput out = plcb::emit_module(*c, "fuzz_application.h");
        if (out.source.empty() || out.map.empty()) __builtin_trap();
    } else if (text.empty()) {
        __builtin_trap();  // an error that renders as nothing
    }
    return 0;
}
