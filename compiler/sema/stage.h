// stage.h - what the resolver and the checker share: the unit, the model
// they fill, the diagnostics, and the lookups both need. Internal to the
// middle stage.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "../lower/fold.h"
#include "sema.h"

namespace plcb {

struct Stage {
    const Unit &unit;
    Model &m;
    Diagnostics &d;
    std::map<std::string, const Type *> &named_types = m.named_types;
    std::map<std::string, Loc> &type_locs = m.type_locs;
    std::map<std::string, std::vector<std::pair<const Type *, int64_t>>> &enumerators = m.enumerators;
    std::map<std::string, const VarInfo *> &globals_by_key = m.globals_by_key;

    // The POU whose declarations or body are at hand (null: the configuration).
    PouInfo *pou = nullptr;

    Stage(const Unit &u, Model &model, Diagnostics &diags) : unit(u), m(model), d(diags) {}

    void duplicate(const Name &n, Loc first, const char *what) {
        d.error(n.loc, std::string(what) + " '" + n.name + "' is declared twice");
        d.note(first, "first declared here");
    }

    std::vector<std::string> type_names() const {
        std::vector<std::string> v;
        for (int i = 0; i < elem_count; ++i) v.push_back(elem_name(static_cast<Elem>(i)));
        for (const auto &kv : named_types) v.push_back(kv.second->name);
        return v;
    }

    // The integer value of a constant expression (the one folder).
    bool eval_const(const Expr *e, __int128 *out) const { return fold_int(m, pou, e, out); }


    bool const_int(const Expr *e, int64_t *out, const char *what) {
        __int128 v;
        if (!eval_const(e, &v) || v > INT64_MAX || v < INT64_MIN) {
            d.error(e ? e->loc : Loc{}, std::string(what) + " must be a constant integer");
            return false;
        }
        *out = static_cast<int64_t>(v);
        return true;
    }
};

}  // namespace plcb
