// frontend.cpp - lex, parse and check every file, collecting every error
// (up to the most the diagnostics keep), on the stage thread's large stack.
#include "frontend.h"

#include "../common/large_stack.h"
#include "../lexer/lexer.h"
#include "../parser/parser.h"

namespace plcb {

std::unique_ptr<Compilation> compile(std::vector<SourceFile> files, size_t prelude_count, WarningMode warnings) {
    auto c = std::make_unique<Compilation>(std::move(files));
    c->diags->set_warning_mode(warnings);
    run_on_large_stack([&] {
        // Once errors are dropped nothing more would be shown: stop there.
        for (uint32_t i = 0; i < c->files.size() && !c->diags->stopped(); ++i) {
            std::vector<Token> tokens = lex(i, c->files[i].text, *c->diags);
            if (!c->diags->stopped()) parse(tokens, i, i < prelude_count, c->unit, *c->diags);
        }
        if (!c->diags->stopped()) check(c->unit, c->model, *c->diags);
    });
    return c;
}

EmitOutput emit_module(const Compilation &c, const std::string &header_name) {
    EmitOutput out;
    run_on_large_stack([&] {
        const Plan plan = lower(c.model);
        out = emit(plan, c.files, header_name);
    });
    return out;
}

}  // namespace plcb
