// frontend.cpp - lex, parse and check every file, collecting every error.
#include "frontend.h"

#include "../lexer/lexer.h"
#include "../parser/parser.h"

namespace plcb {

std::unique_ptr<Compilation> compile(std::vector<SourceFile> files, size_t prelude_count) {
    auto c = std::make_unique<Compilation>(std::move(files));
    for (uint32_t i = 0; i < c->files.size(); ++i) {
        std::vector<Token> tokens = lex(i, c->files[i].text, *c->diags);
        parse(tokens, i, i < prelude_count, c->unit, *c->diags);
    }
    check(c->unit, c->model, *c->diags);
    return c;
}

}  // namespace plcb
