// server.cpp - the OPC UA server on the vendored stack (see server.h).
//
// The stack is single-threaded here: every call into it after start() is
// made on plc-opcua, inside or between rounds of its event loop. Between two
// rounds apply_cycles takes the cycles published meanwhile and applies them
// one at a time, sampling the monitored items due on each; a round waits at
// most a base tick, so a request sees a cycle at most about a tick old. The
// values the variables' read callbacks give are `current`, which only
// apply_cycles changes: one request, one cycle. (apply_cycles runs outside
// the event loop, not as one of its timers: it writes the diagnostics
// variables, which takes the server's lock, and a timer callback holds the
// timer's lock, which the server takes under its own.)
#include "server.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <open62541/plugin/log.h>
#include <open62541/server.h>

#include "address_space.h"
#include "convert.h"
#include "security.h"
#include "stack_config.h"
#include "text_fields.h"
#include "server_security.h"

namespace plc_host::opcua {

namespace {

constexpr UA_UInt16 ns = 1;
// The address that marks a node context as ours (see node_context).
const char context_tag = 0;
// The longest the loop goes without looking at the stop flag and the cycles.
constexpr double max_round_ms = 100;
// How often the diagnostics variables are brought up to date.
constexpr auto diagnostics_interval = std::chrono::milliseconds(250);
// The most cycles one Step call runs (it is answered once they ran).
constexpr UA_UInt32 max_step = 10000;

UA_NodeId string_id(const std::string &text) {
    return UA_NODEID_STRING_ALLOC(ns, text.c_str());
}

struct owned_id {
    UA_NodeId id;
    explicit owned_id(const std::string &text) : id(string_id(text)) {}
    ~owned_id() { UA_NodeId_clear(&id); }
    owned_id(const owned_id &) = delete;
    owned_id &operator=(const owned_id &) = delete;
};

std::string text_of(const UA_String &s) { return std::string(reinterpret_cast<const char *>(s.data), s.length); }

// A LocalizedText that points into `s` (the stack copies it where it keeps
// it): `s` must outlive the call it is passed to, so a literal is taken as
// it is, never through a temporary string.
UA_LocalizedText text(const char *s) { return UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(s)); }
UA_LocalizedText text(const std::string &s) { return text(s.c_str()); }
UA_LocalizedText text(std::string &&) = delete;

// The bounds of a number variable's values, for its EURange (percent dead
// bands are a share of it); none for the other types.
std::optional<std::pair<double, double>> eu_range(const value_type &t) {
    if (!t.enumerators.empty() || t.element == elem_bool || t.element == elem_string || t.element == elem_time ||
        t.element == elem_date || t.element == elem_tod || t.element == elem_dt)
        return std::nullopt;
    if (t.element == elem_real) return std::make_pair(-static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
    if (t.element == elem_lreal) return std::make_pair(-DBL_MAX, DBL_MAX);
    auto as_double = [](const whole &w) {
        const double m = static_cast<double>(w.magnitude);
        return w.negative ? -m : m;
    };
    if (t.range) return std::make_pair(as_double(t.range->first), as_double(t.range->second));
    const element_type &e = t.info();
    const double bits = static_cast<double>(e.size * 8);
    if (e.is_signed) return std::make_pair(-std::pow(2.0, bits - 1), std::pow(2.0, bits - 1) - 1);
    return std::make_pair(0.0, std::pow(2.0, bits) - 1);
}

}  // namespace

struct server::impl {
    server &owner;
    UA_Server *ua = nullptr;
    address_space space;
    std::vector<bool> traced;  // by variable index: the samples hold it
    std::map<std::string, std::size_t> by_id;  // variable node id -> node

    // The state of the last cycle applied; plc-opcua only.
    std::vector<raw_value> current;
    bool have_cycle = false;
    UA_DateTime stamp = 0;
    uint64_t cycle_number = 0;
    std::chrono::steady_clock::time_point next_diagnostics{};

    // The monitored items of our variables, which the stack leaves to us to
    // sample (sampled_by_application): each is sampled on the cycles its
    // sampling interval falls on, counted in cycles, not on a timer of the
    // server thread, so a thread that falls behind still samples every one of
    // them from the queue. Keyed by subscription and item id. The node
    // indices are of `space`: an address space made anew needs them cleared.
    struct item_schedule {
        std::size_t node = SIZE_MAX;  // its variable node; SIZE_MAX: none of ours
        uint64_t last_cycle = 0;      // the cycle it was last sampled on
        uint64_t seen = 0;            // the sampling pass that last met it
    };
    std::unordered_map<uint64_t, item_schedule> items;
    uint64_t sampling_pass = 0;
    uint64_t previous_cycle = 0;  // the cycle applied before cycle_number; 0: none
    // No item is due before this cycle, unless the stack made or changed
    // one since the last pass (items_changed): the cycles in between pass
    // the items by without a look.
    uint64_t next_pass_cycle = 0;
    bool items_changed = true;
    // By variable index: the cycle in which its value last changed, so an
    // item whose variable held still is not read again for nothing.
    std::vector<uint64_t> changed_at;

    // Step calls, answered once their cycles ran without holding up this
    // thread: the stack keeps the call open (an asynchronous method call),
    // the stepper thread runs the steps one after another through the link,
    // and this thread answers each between two rounds. A call the stack
    // gives up on (its session closed, its time out) is cancelled: its
    // output is the stack's no more, so it is never answered.
    struct step_call {
        UA_Variant *output = nullptr;  // identifies the call to the stack
        uint64_t cycles = 0;
        uint64_t last = 0;             // once run: the last cycle run
        bool cancelled = false;
        std::chrono::steady_clock::time_point ran{};  // when its cycles had run
    };
    std::mutex steps_mutex;  // guards the three below; held for moves only
    std::condition_variable steps_wake;
    std::deque<step_call> steps_waiting;
    std::optional<step_call> step_running;
    std::deque<step_call> steps_done;
    bool stepper_stop = false;
    std::thread stepper;
    UA_StatusCode start_step(UA_Variant *output, uint64_t cycles);
    void run_steps();
    void answer_steps();
    void cancel_step(const void *output);
    void stop_stepper();

    // What the stack hands back to the callbacks. Every node of namespace
    // 1 that has a context has one of these, and the tag tells them from
    // whatever else the stack keeps there.
    struct node_context {
        const void *tag;
        impl *self;
        std::size_t node;  // the variable node; SIZE_MAX for a method of the PLC object
    };
    node_context plc_context{&context_tag, this, SIZE_MAX};
    std::vector<node_context> contexts;  // fixed once the nodes are made

    UA_Logger logger_{};
    bool building = true;  // the nodes are being made: their initial writes are the stack's
    std::vector<std::string> build_log;  // the stack's warnings while building

    explicit impl(server &o) : owner(o) {}
    const access_policy &owner_policy() const;
    std::string last_fault_;
    UA_StatusCode force_method(const UA_Variant *input);
    UA_StatusCode release_method(const UA_Variant *input);
    UA_StatusCode force_array(const variable_node &vn, const UA_Variant &value);
    UA_StatusCode release_array(const variable_node &vn);
    void raise(const std::string &message, UA_UInt16 severity);
    ~impl() {
        stop_stepper();
        if (ua != nullptr) UA_Server_delete(ua);
    }

    void say(const std::string &line) {
        std::lock_guard lock(owner.lines_mutex_);
        owner.lines_.push_back(line);
    }

    bool build(std::string *error);
    bool add_object_types();
    bool add_plc_object();
    bool add_folders();
    bool add_variables();
    bool add_methods();
    bool add_diagnostics();
    bool add_property(const std::string &owner_id, const std::string &name, const UA_Variant &value,
                      UA_UInt16 name_ns = ns);
    void apply_cycles();
    void follow_swap();
    bool rebuild(const session_link::program &p);
    void apply(cycle &c);
    bool item_due(UA_UInt32 subscription, UA_UInt32 item, const UA_NodeId *id, UA_Double interval_ms);
    void forget_items();
    // The client certificates refused so far that were put in rejected/
    // (or could not be): each is tried once. Cleared when it grows past
    // what a store of a hundred files needs.
    std::set<security::bytes> refused_seen;
    void keep_refused_certificates();
    void update_diagnostics();
    void raise_events();

    const variable_node *node_of(const UA_NodeId *id) const;
    UA_StatusCode read_value(std::size_t node, UA_Boolean with_stamp, const UA_NumericRange *range,
                             UA_DataValue *out) const;
    UA_StatusCode write_value(std::size_t node, const UA_DataValue *value);

    static UA_StatusCode on_read(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *context,
                                 UA_Boolean with_stamp, const UA_NumericRange *range, UA_DataValue *out) {
        auto *c = static_cast<node_context *>(context);
        return c->self->read_value(c->node, with_stamp, range, out);
    }
    static UA_StatusCode on_write(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *context,
                                  const UA_NumericRange *range, const UA_DataValue *value) {
        auto *c = static_cast<node_context *>(context);
        if (c->self->building) return UA_STATUSCODE_GOOD;
        if (range != nullptr) return UA_STATUSCODE_BADWRITENOTSUPPORTED;
        return c->self->write_value(c->node, value);
    }
};

namespace {

server::impl::node_context *context_of(const UA_NodeId *id, void *context) {
    if (id == nullptr || id->namespaceIndex != ns || context == nullptr) return nullptr;
    auto *c = static_cast<server::impl::node_context *>(context);
    return c->tag == &context_tag ? c : nullptr;
}

// The access rule of access.h in the stack's access control: reading is
// every session's; writing and calling are for the sessions may_write
// allows. The stack masks the answer with the node's own AccessLevel.
UA_Byte user_access_level(UA_Server *, UA_AccessControl *, const UA_NodeId *session_id, void *session_context,
                          const UA_NodeId *node_id, void *node_context) {
    const UA_Byte read = UA_ACCESSLEVELMASK_READ;
    server::impl::node_context *c = context_of(node_id, node_context);
    if (c == nullptr) return read;
    return may_write(c->self->owner_policy(), session_id, session_context) ? 0xFF : read;
}

UA_Boolean user_executable(UA_Server *, UA_AccessControl *, const UA_NodeId *session_id, void *session_context,
                           const UA_NodeId *method_id, void *method_context) {
    server::impl::node_context *c = context_of(method_id, method_context);
    return c != nullptr && may_write(c->self->owner_policy(), session_id, session_context);
}

// Our variables' monitored items are sampled per cycle (apply); every other
// node's by the stack's timers.
UA_Boolean sampled_by_application(UA_Server *, const UA_NodeId *node_id, void *node_context) {
    server::impl::node_context *c = context_of(node_id, node_context);
    if (c == nullptr || c->node == SIZE_MAX) return false;
    c->self->items_changed = true;
    return true;
}

UA_Boolean user_executable_on_object(UA_Server *, UA_AccessControl *, const UA_NodeId *session_id,
                                     void *session_context, const UA_NodeId *method_id, void *method_context,
                                     const UA_NodeId *, void *) {
    server::impl::node_context *c = context_of(method_id, method_context);
    return c != nullptr && may_write(c->self->owner_policy(), session_id, session_context);
}

}  // namespace

// The formatter the vendored stack builds in and logs with (deps/mp_printf.h).
extern "C" int mp_vsnprintf(char *s, size_t count, const char *format, va_list arg);

namespace {

// The stack's log, into the timeline: errors and worse only once it runs
// (its warnings are about each client's choice of security); its warnings
// while it is set up go into the message of a failed start.
void log_line(void *context, UA_LogLevel level, UA_LogCategory, const char *msg, va_list args) {
    if (level < UA_LOGLEVEL_WARNING || context == nullptr) return;
    if (level < UA_LOGLEVEL_ERROR && !static_cast<server::impl *>(context)->building) return;
    char buf[512];
    // The stack's own formatter: its messages use %S for a UA_String passed
    // by value, which the C library would read as a wide string pointer.
    mp_vsnprintf(buf, sizeof buf, msg, args);
    auto *self = static_cast<server::impl *>(context);
    // While the server is set up, the stack warns about its defaults (that
    // the setup goes on to replace): kept for the message of a failed start.
    if (self->building)
        self->build_log.emplace_back(buf);
    else
        self->say(buf);
}

void clear_logger(UA_Logger *logger) { logger->context = nullptr; }

}  // namespace

const access_policy &server::impl::owner_policy() const { return owner.opts_.access; }

bool server::impl::add_property(const std::string &owner_id, const std::string &name, const UA_Variant &value,
                                UA_UInt16 name_ns) {
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.displayName = text(name);
    attr.accessLevel = UA_ACCESSLEVELMASK_READ;
    attr.value = value;
    attr.dataType = value.type->typeId;
    UA_UInt32 length = static_cast<UA_UInt32>(value.arrayLength);
    if (UA_Variant_isScalar(&value)) {
        attr.valueRank = UA_VALUERANK_SCALAR;
    } else {
        attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
        attr.arrayDimensionsSize = 1;
        attr.arrayDimensions = &length;
    }
    owned_id id(owner_id + "#" + name);
    owned_id parent(owner_id);
    const UA_StatusCode rc =
        UA_Server_addVariableNode(ua, id.id, parent.id, UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY),
                                  UA_QUALIFIEDNAME(name_ns, const_cast<char *>(name.c_str())),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), attr, nullptr, nullptr);
    if (rc != UA_STATUSCODE_GOOD) say("cannot add the property " + name + " of " + owner_id + ": " + UA_StatusCode_name(rc));
    return rc == UA_STATUSCODE_GOOD;
}

namespace {

// The ObjectTypes of the PLC's objects, so that a client tells a resource
// from a program instance by type, not by name. The three that hold the
// tree are kinds of FolderType, as the folders they replace were; the PLC
// object, with its methods and events, is a BaseObjectType.
struct object_type_def {
    const char *name;
    UA_UInt32 parent;  // in namespace 0
};
const object_type_def object_types[] = {
    {"PlcType", UA_NS0ID_BASEOBJECTTYPE},
    {"ConfigurationType", UA_NS0ID_FOLDERTYPE},
    {"ResourceType", UA_NS0ID_FOLDERTYPE},
    {"ProgramInstanceType", UA_NS0ID_FOLDERTYPE},
};

// A type's NodeId: with a '/', which no name of a program holds.
std::string object_type_id(const char *name) { return std::string("Types/") + name; }

}  // namespace

bool server::impl::add_object_types() {
    for (const object_type_def &t : object_types) {
        UA_ObjectTypeAttributes attr = UA_ObjectTypeAttributes_default;
        attr.displayName = text(t.name);
        owned_id id(object_type_id(t.name));
        if (UA_StatusCode rc = UA_Server_addObjectTypeNode(ua, id.id, UA_NODEID_NUMERIC(0, t.parent),
                                                           UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE),
                                                           UA_QUALIFIEDNAME(ns, const_cast<char *>(t.name)), attr,
                                                           nullptr, nullptr);
            rc != UA_STATUSCODE_GOOD) {
            say(std::string("cannot add the object type ") + t.name + ": " + UA_StatusCode_name(rc));
            return false;
        }
    }
    return true;
}

bool server::impl::add_plc_object() {
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = text("PLC");
    attr.eventNotifier = UA_EVENTNOTIFIER_SUBSCRIBE_TO_EVENT;
    owned_id id(plc_object_id), type(object_type_id("PlcType"));
    if (UA_Server_addObjectNode(ua, id.id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(ns, const_cast<char *>("PLC")),
                                type.id, attr, &plc_context, nullptr) != UA_STATUSCODE_GOOD)
        return false;
    // Events of the PLC reach a client that watches the Server object too.
    UA_Server_addReference(ua, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER), UA_NODEID_NUMERIC(0, UA_NS0ID_HASNOTIFIER),
                           UA_EXPANDEDNODEID_STRING(ns, const_cast<char *>(plc_object_id)), true);
    const variable_map &map = owner.map_;
    UA_Variant v;
    UA_String app = UA_STRING(const_cast<char *>(map.program().c_str()));
    UA_Variant_setScalar(&v, &app, &UA_TYPES[UA_TYPES_STRING]);
    if (!add_property(plc_object_id, "Application", v)) return false;
    UA_String plc_id = UA_STRING(const_cast<char *>(map.plc_id().c_str()));
    UA_Variant_setScalar(&v, &plc_id, &UA_TYPES[UA_TYPES_STRING]);
    return add_property(plc_object_id, "PlcId", v);
}

bool server::impl::add_folders() {
    for (const folder_node &f : space.folders) {
        UA_ObjectAttributes attr = UA_ObjectAttributes_default;
        attr.displayName = text(f.name);
        owned_id id(f.id), parent(f.parent);
        // The configuration hangs from the PLC object; a resource from the
        // configuration, with an id of its own ('/': no program path); a
        // structure or block instance is a plain folder.
        const char *type = nullptr;
        if (f.instance) type = "ProgramInstanceType";
        else if (f.parent == plc_object_id) type = "ConfigurationType";
        else if (f.id.find('/') != std::string::npos) type = "ResourceType";
        owned_id type_id(type ? object_type_id(type) : std::string());
        if (UA_Server_addObjectNode(ua, id.id, parent.id, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                    UA_QUALIFIEDNAME(ns, const_cast<char *>(f.name.c_str())),
                                    type ? type_id.id : UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), attr, nullptr,
                                    nullptr) != UA_STATUSCODE_GOOD) {
            say("cannot add the folder " + f.id);
            return false;
        }
    }
    return true;
}

bool server::impl::add_variables() {
    contexts.reserve(space.variables.size());
    const double tick_ms = static_cast<double>(owner.opts_.tick_ns) / 1e6;
    for (std::size_t n = 0; n < space.variables.size(); ++n) {
        const variable_node &vn = space.variables[n];
        const variable &first = *vn.elements.front();
        contexts.push_back({&context_tag, this, n});
        by_id[vn.id] = n;
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = text(vn.name);
        attr.dataType = data_type_of(first.vtype)->typeId;
        UA_UInt32 dims = static_cast<UA_UInt32>(vn.elements.size());
        if (vn.array) {
            attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
            attr.arrayDimensionsSize = 1;
            attr.arrayDimensions = &dims;
        } else {
            attr.valueRank = UA_VALUERANK_SCALAR;
        }
        // Writable: what Modbus writes too, the located cells of the image.
        const bool writable = !vn.array && first.located() && first.vtype.element != elem_string;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ | (writable ? UA_ACCESSLEVELMASK_WRITE : 0);
        attr.minimumSamplingInterval = tick_ms;
        UA_CallbackValueSource source{};
        source.read = &impl::on_read;
        // Every node takes the stack's own write of its initial value while
        // it is made (building); a client reaches on_write only where the
        // AccessLevel lets it.
        source.write = &impl::on_write;
        owned_id id(vn.id), parent(vn.parent);
        if (UA_StatusCode rc = UA_Server_addCallbackValueSourceVariableNode(
                ua, id.id, parent.id, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                UA_QUALIFIEDNAME(ns, const_cast<char *>(vn.name.c_str())),
                UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source, &contexts.back(), nullptr);
            rc != UA_STATUSCODE_GOOD) {
            say("cannot add the variable " + vn.id + ": " + UA_StatusCode_name(rc));
            return false;
        }
        UA_Variant v;
        UA_String type = UA_STRING(const_cast<char *>(vn.iec_type.c_str()));
        UA_Variant_setScalar(&v, &type, &UA_TYPES[UA_TYPES_STRING]);
        if (!add_property(vn.id, "IecType", v)) return false;
        UA_String address = UA_STRING(const_cast<char *>(vn.address.c_str()));
        UA_Variant_setScalar(&v, &address, &UA_TYPES[UA_TYPES_STRING]);
        if (!add_property(vn.id, "Address", v)) return false;
        const value_type &t = first.vtype;
        if (!t.enumerators.empty()) {
            std::vector<UA_LocalizedText> names;
            for (const std::string &e : t.enumerators) names.push_back(text(e));
            UA_Variant_setArray(&v, names.data(), names.size(), &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
            if (!add_property(vn.id, "EnumStrings", v, 0)) return false;
        }
        if (auto r = eu_range(t)) {
            UA_Range range{r->first, r->second};
            UA_Variant_setScalar(&v, &range, &UA_TYPES[UA_TYPES_RANGE]);
            if (!add_property(vn.id, "EURange", v, 0)) return false;
        }
        if (t.range) {
            for (int i = 0; i < 2; ++i) {
                const whole &w = i == 0 ? t.range->first : t.range->second;
                UA_Int64 bound = w.negative ? -static_cast<UA_Int64>(w.magnitude) : static_cast<UA_Int64>(w.magnitude);
                UA_Variant_setScalar(&v, &bound, &UA_TYPES[UA_TYPES_INT64]);
                if (!add_property(vn.id, i == 0 ? "SubrangeMin" : "SubrangeMax", v)) return false;
            }
        }
    }
    return true;
}

const variable_node *server::impl::node_of(const UA_NodeId *id) const {
    if (id == nullptr || id->namespaceIndex != ns || id->identifierType != UA_NODEIDTYPE_STRING) return nullptr;
    auto it = by_id.find(text_of(id->identifier.string));
    return it == by_id.end() ? nullptr : &space.variables[it->second];
}

UA_StatusCode server::impl::read_value(std::size_t node, UA_Boolean with_stamp, const UA_NumericRange *range,
                                       UA_DataValue *out) const {
    const variable_node &vn = space.variables[node];
    out->hasStatus = true;
    if (!have_cycle) {
        out->status = UA_STATUSCODE_BADWAITINGFORINITIALDATA;
        return UA_STATUSCODE_GOOD;
    }
    std::vector<const raw_value *> values;
    for (const variable *v : vn.elements) {
        if (!traced[v->index] || v->index >= current.size()) {
            // A map too big for one sample is traced in part.
            out->status = UA_STATUSCODE_BADNOTREADABLE;
            return UA_STATUSCODE_GOOD;
        }
        values.push_back(&current[v->index]);
    }
    const value_type &t = vn.elements.front()->vtype;
    const bool ok = vn.array ? to_array_variant(t, values, &out->value) : to_variant(t, *values.front(), &out->value);
    if (!ok) {
        out->status = UA_STATUSCODE_BADOUTOFMEMORY;
        return UA_STATUSCODE_GOOD;
    }
    if (range != nullptr) {
        UA_Variant part;
        UA_Variant_init(&part);
        const UA_StatusCode rc = UA_Variant_copyRange(&out->value, &part, *range);
        UA_Variant_clear(&out->value);
        if (rc != UA_STATUSCODE_GOOD) {
            out->status = rc;
            return UA_STATUSCODE_GOOD;
        }
        out->value = part;
    }
    out->hasValue = true;
    out->status = UA_STATUSCODE_GOOD;
    out->hasStatus = false;
    if (with_stamp) {
        out->hasSourceTimestamp = true;
        out->sourceTimestamp = stamp;
    }
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode server::impl::write_value(std::size_t node, const UA_DataValue *value) {
    const variable_node &vn = space.variables[node];
    const variable &v = *vn.elements.front();
    if (!value->hasValue) return UA_STATUSCODE_BADTYPEMISMATCH;
    raw_value raw;
    if (UA_StatusCode rc = from_variant(v.vtype, value->value, &raw); rc != UA_STATUSCODE_GOOD) return rc;
    // A forced variable keeps its forced value: the program would never see
    // the write, and the client would read back what it did not write.
    if (owner.link_.forces().count(v.index) != 0) return UA_STATUSCODE_BADNOTWRITABLE;
    // The watchdog holds the outputs safe: nothing may move them meanwhile.
    if (owner.refuse_writes_.load()) return UA_STATUSCODE_BADNOTWRITABLE;
    const outcome done = owner.link_.write(v, raw);
    if (!done.ok) {
        say("write of " + vn.id + " refused: " + done.error);
        return UA_STATUSCODE_BADNOTWRITABLE;
    }
    return UA_STATUSCODE_GOOD;
}

// A program swapped in: the variables of the old map go (a client's read
// or monitored item of one that has gone gets Bad_NodeIdUnknown) and those
// of the new one are made, under the same identifiers where the instance
// path is the same, so a client's subscriptions to what remains go on.
// The values wait for the new program's first cycle.
void server::impl::follow_swap() {
    std::optional<session_link::program> p = owner.link_.take_swap();
    if (!p) return;
    if (!rebuild(*p)) say("the address space could not be made again for the new program: some of its variables are missing");
    owner.link_.swap_applied(*p);
}

bool server::impl::rebuild(const session_link::program &p) {
    for (const folder_node &f : space.folders) {
        if (f.parent != plc_object_id) continue;
        owned_id id(f.id);
        UA_Server_deleteNode(ua, id.id, true);  // with every node below it
    }
    for (const variable_node &vn : space.variables) {
        if (vn.parent != plc_object_id) continue;
        owned_id id(vn.id);
        UA_Server_deleteNode(ua, id.id, true);
    }
    space = plan_address_space(*p.map);
    traced = p.traced;
    contexts.clear();
    by_id.clear();
    current.clear();
    have_cycle = false;
    // The sampling schedules point into the old address space: every item
    // starts afresh, sampled on the new program's first cycle.
    items.clear();
    changed_at.clear();
    items_changed = true;
    building = true;
    const bool made = add_folders() && add_variables();
    building = false;
    for (const auto &[name, value] : {std::pair{"Application", &p.map->program()}, std::pair{"PlcId", &p.map->plc_id()}}) {
        UA_Variant v;
        UA_String s = UA_STRING(const_cast<char *>(value->c_str()));
        UA_Variant_setScalar(&v, &s, &UA_TYPES[UA_TYPES_STRING]);
        owned_id id(std::string(plc_object_id) + "#" + name);
        UA_Server_writeValue(ua, id.id, v);
    }
    say("serving the " + std::to_string(space.variables.size()) + " variables of the new program");
    return made;
}

void server::impl::apply_cycles() {
    // One cycle at a time, each sampled before the next: however late this
    // thread comes, every cycle's values reach the items due on it, in order.
    for (cycle &c : owner.link_.take_cycles()) apply(c);
    answer_steps();
    raise_events();
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_diagnostics) {
        next_diagnostics = now + diagnostics_interval;
        update_diagnostics();
        forget_items();
        keep_refused_certificates();
    }
}

void server::impl::keep_refused_certificates() {
    for (security::bytes &der : security::refused_certificates(UA_Server_getConfig(ua))) {
        if (refused_seen.size() > 4 * security::max_rejected_files) refused_seen.clear();
        auto [it, fresh] = refused_seen.insert(std::move(der));
        if (!fresh) continue;
        std::string why;
        if (security::store_rejected(owner.opts_.security_folder, *it, &why))
            say("a client certificate was refused; it is kept in " + owner.opts_.security_folder +
                "/rejected/ (moved to trusted/, it is trusted from the next start)");
        else
            say("warning: " + why);
    }
}

void server::impl::apply(cycle &c) {
    std::vector<raw_value> &next = c.state.values;
    if (changed_at.size() < next.size()) changed_at.resize(next.size(), 0);
    for (std::size_t i = 0; i < next.size(); ++i)
        if (!have_cycle || i >= current.size() || !(next[i] == current[i])) changed_at[i] = c.state.cycle;
    current = std::move(next);
    previous_cycle = have_cycle ? cycle_number : 0;
    cycle_number = c.state.cycle;
    stamp = date_time_of_unix_ns(c.wall_ns);
    have_cycle = true;
    if (!items_changed && cycle_number < next_pass_cycle) return;
    items_changed = false;
    next_pass_cycle = UINT64_MAX;
    ++sampling_pass;
    UA_Server_sampleApplicationMonitoredItems(
        ua,
        [](void *self, UA_UInt32 subscription, UA_UInt32 item, const UA_NodeId *id, UA_Double interval) {
            return static_cast<UA_Boolean>(static_cast<impl *>(self)->item_due(subscription, item, id, interval));
        },
        this);
}

// Whether the item samples the cycle just applied. Its sampling interval is
// counted in cycles of the base tick (rounded, one at the least): a 100 ms
// interval at a 10 ms tick samples every tenth cycle, whenever this thread
// gets to it. The stack sampled a new item as it made it, from the cycle
// applied before this one, so its count starts there.
bool server::impl::item_due(UA_UInt32 subscription, UA_UInt32 item, const UA_NodeId *id, UA_Double interval_ms) {
    const uint64_t key = (static_cast<uint64_t>(subscription) << 32) | item;
    auto [it, fresh] = items.try_emplace(key);
    item_schedule &s = it->second;
    s.seen = sampling_pass;
    const double tick_ms = static_cast<double>(owner.opts_.tick_ns) / 1e6;
    const uint64_t every =
        tick_ms > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(interval_ms / tick_ms))) : 1;
    if (fresh) {
        const variable_node *vn = node_of(id);
        s.node = vn == nullptr ? SIZE_MAX : static_cast<std::size_t>(vn - space.variables.data());
        if (previous_cycle == 0) {
            // Made before the first cycle, it holds no value yet: at once.
            s.last_cycle = cycle_number;
            next_pass_cycle = std::min(next_pass_cycle, cycle_number + every);
            return true;
        }
        s.last_cycle = previous_cycle;
    }
    if (cycle_number - s.last_cycle < every) {
        next_pass_cycle = std::min(next_pass_cycle, s.last_cycle + every);
        return false;
    }
    const uint64_t since = s.last_cycle;
    s.last_cycle = cycle_number;
    next_pass_cycle = std::min(next_pass_cycle, cycle_number + every);
    if (s.node >= space.variables.size()) return true;
    for (const variable *v : space.variables[s.node].elements)
        if (v->index < changed_at.size() && changed_at[v->index] > since) return true;
    return false;  // the same values as at its last sample: nothing to report
}

// The schedules of items that the last sampling pass no longer met (deleted,
// or of a subscription without a session: met afresh once it has one).
void server::impl::forget_items() {
    std::erase_if(items, [this](const auto &entry) { return entry.second.seen != sampling_pass; });
}

namespace {

// One method of the PLC object: its name, its arguments, what it does.
struct method_def {
    const char *name;
    std::vector<std::pair<const char *, const UA_DataType *>> inputs;
    std::vector<std::pair<const char *, const UA_DataType *>> outputs;
    UA_MethodCallback call;
};

UA_Argument argument(const char *name, const UA_DataType *type) {
    UA_Argument a;
    UA_Argument_init(&a);
    a.name = UA_STRING(const_cast<char *>(name));
    a.description = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(name));
    // BaseDataType (a value of any type): Force's value, whose type is the
    // variable's.
    a.dataType = type ? type->typeId : UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE);
    // Force's value is an array for an array variable.
    a.valueRank = type ? UA_VALUERANK_SCALAR : UA_VALUERANK_SCALAR_OR_ONE_DIMENSION;
    return a;
}

server::impl *self_of(void *method_context) {
    return static_cast<server::impl::node_context *>(method_context)->self;
}

UA_StatusCode set_output_cycle(UA_Variant *output, uint64_t cycle) {
    UA_UInt64 c = cycle;
    return UA_Variant_setScalarCopy(output, &c, &UA_TYPES[UA_TYPES_UINT64]);
}

}  // namespace

UA_StatusCode server::impl::force_method(const UA_Variant *input) {
    if (!UA_Variant_hasScalarType(&input[0], &UA_TYPES[UA_TYPES_NODEID])) return UA_STATUSCODE_BADTYPEMISMATCH;
    const variable_node *vn = node_of(static_cast<const UA_NodeId *>(input[0].data));
    if (vn == nullptr) return UA_STATUSCODE_BADNODEIDUNKNOWN;
    if (vn->array) return force_array(*vn, input[1]);
    const variable &v = *vn->elements.front();
    raw_value raw;
    if (UA_StatusCode rc = from_variant(v.vtype, input[1], &raw); rc != UA_STATUSCODE_GOOD) return rc;
    const outcome done = owner.link_.force(v, raw);
    if (!done.ok) {
        say("force of " + vn->id + " refused: " + done.error);
        return UA_STATUSCODE_BADINVALIDSTATE;
    }
    say("force " + vn->id + " = " + format_value(v, raw));
    return UA_STATUSCODE_GOOD;
}

// An array is forced element by element, all or nothing: every value is
// checked before the first force, and when a force is refused the elements
// forced so far get back what they had (their earlier force, or none).
UA_StatusCode server::impl::force_array(const variable_node &vn, const UA_Variant &value) {
    if (UA_Variant_isScalar(&value) || value.type != data_type_of(vn.elements.front()->vtype) ||
        (value.arrayDimensionsSize > 1))
        return UA_STATUSCODE_BADTYPEMISMATCH;
    if (value.arrayLength != vn.elements.size()) return UA_STATUSCODE_BADOUTOFRANGE;
    std::vector<raw_value> raws(vn.elements.size());
    for (std::size_t i = 0; i < vn.elements.size(); ++i) {
        UA_Variant one;
        UA_Variant_setScalar(&one, static_cast<char *>(value.data) + i * value.type->memSize, value.type);
        if (UA_StatusCode rc = from_variant(vn.elements[i]->vtype, one, &raws[i]); rc != UA_STATUSCODE_GOOD)
            return rc;
    }
    const std::map<uint32_t, raw_value> before = owner.link_.forces();
    for (std::size_t i = 0; i < vn.elements.size(); ++i) {
        const outcome done = owner.link_.force(*vn.elements[i], raws[i]);
        if (done.ok) continue;
        for (std::size_t j = 0; j < i; ++j) {
            const variable &e = *vn.elements[j];
            auto was = before.find(e.index);
            (void)(was != before.end() ? owner.link_.force(e, was->second) : owner.link_.release(&e));
        }
        say("force of " + vn.id + " refused: " + done.error);
        return UA_STATUSCODE_BADINVALIDSTATE;
    }
    say("force " + vn.id + " (" + std::to_string(vn.elements.size()) + " elements)");
    return UA_STATUSCODE_GOOD;
}

// Releases the elements that are forced; an array without any is refused
// as a variable without a force is.
UA_StatusCode server::impl::release_array(const variable_node &vn) {
    const std::map<uint32_t, raw_value> forced = owner.link_.forces();
    std::vector<const variable *> which;
    for (const variable *e : vn.elements)
        if (forced.count(e->index) != 0) which.push_back(e);
    if (which.empty()) which.push_back(vn.elements.front());
    for (const variable *e : which) {
        const outcome done = owner.link_.release(e);
        if (!done.ok) {
            say("release refused: " + done.error);
            return UA_STATUSCODE_BADINVALIDSTATE;
        }
    }
    say("release " + vn.id);
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode server::impl::release_method(const UA_Variant *input) {
    const variable *v = nullptr;
    if (input != nullptr) {
        if (!UA_Variant_hasScalarType(&input[0], &UA_TYPES[UA_TYPES_NODEID])) return UA_STATUSCODE_BADTYPEMISMATCH;
        const variable_node *vn = node_of(static_cast<const UA_NodeId *>(input[0].data));
        if (vn == nullptr) return UA_STATUSCODE_BADNODEIDUNKNOWN;
        if (vn->array) return release_array(*vn);
        v = vn->elements.front();
    }
    const outcome done = owner.link_.release(v);
    if (!done.ok) {
        say("release refused: " + done.error);
        return UA_STATUSCODE_BADINVALIDSTATE;
    }
    say(v ? "release " + v->label() : "release every force");
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode server::impl::start_step(UA_Variant *output, uint64_t cycles) {
    {
        std::lock_guard lock(steps_mutex);
        steps_waiting.push_back({output, cycles});
        if (!stepper.joinable()) stepper = std::thread([this] { run_steps(); });
    }
    steps_wake.notify_one();
    return UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY;
}

void server::impl::run_steps() {
    pthread_setname_np(pthread_self(), "plc-opcua-step");
    std::unique_lock lock(steps_mutex);
    for (;;) {
        steps_wake.wait(lock, [this] { return stepper_stop || !steps_waiting.empty(); });
        if (stepper_stop) return;
        step_running = steps_waiting.front();
        steps_waiting.pop_front();
        const uint64_t n = step_running->cycles;
        lock.unlock();
        const uint64_t last = owner.link_.step(n, [this] { return owner.stopping_.load(); });
        lock.lock();
        step_running->last = last;
        step_running->ran = std::chrono::steady_clock::now();
        steps_done.push_back(*step_running);
        step_running.reset();
    }
}

// A step is answered once this thread applied its last cycle, so that a
// Read after the answer sees it (or after a second, should that cycle's
// sample never come).
void server::impl::answer_steps() {
    std::deque<step_call> done;
    {
        std::lock_guard lock(steps_mutex);
        const auto now = std::chrono::steady_clock::now();
        while (!steps_done.empty() &&
               (steps_done.front().cancelled || cycle_number >= steps_done.front().last ||
                now - steps_done.front().ran > std::chrono::seconds(1))) {
            done.push_back(steps_done.front());
            steps_done.pop_front();
        }
    }
    for (const step_call &c : done) {
        if (c.cancelled) continue;
        say("step " + std::to_string(c.cycles) + ": to cycle " + std::to_string(c.last));
        const UA_StatusCode rc = set_output_cycle(c.output, c.last);
        UA_Server_setAsyncCallMethodResult(ua, c.output, rc);
    }
}

// The stack's asyncOperationCancelCallback, on this thread: `output` names
// the call given up. The calls are searched now, while the pointer still
// names that call and no later one.
void server::impl::cancel_step(const void *output) {
    std::lock_guard lock(steps_mutex);
    std::erase_if(steps_waiting, [output](const step_call &c) { return c.output == output; });
    if (step_running && step_running->output == output) step_running->cancelled = true;
    for (step_call &c : steps_done)
        if (c.output == output) c.cancelled = true;
}

void server::impl::stop_stepper() {
    {
        std::lock_guard lock(steps_mutex);
        stepper_stop = true;
    }
    steps_wake.notify_one();
    if (stepper.joinable()) stepper.join();
}

bool server::impl::add_methods() {
    const UA_DataType *node_id = &UA_TYPES[UA_TYPES_NODEID];
    const UA_DataType *u64 = &UA_TYPES[UA_TYPES_UINT64];
    const std::vector<method_def> methods = {
        {"Force", {{"Variable", node_id}, {"Value", nullptr}}, {},
         [](UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *mc, const UA_NodeId *, void *,
            size_t, const UA_Variant *in, size_t, UA_Variant *) { return self_of(mc)->force_method(in); }},
        {"Release", {{"Variable", node_id}}, {},
         [](UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *mc, const UA_NodeId *, void *,
            size_t, const UA_Variant *in, size_t, UA_Variant *) { return self_of(mc)->release_method(in); }},
        {"ReleaseAll", {}, {},
         [](UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *mc, const UA_NodeId *, void *,
            size_t, const UA_Variant *, size_t, UA_Variant *) { return self_of(mc)->release_method(nullptr); }},
        {"Pause", {}, {{"LastCycle", u64}},
         [](UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *mc, const UA_NodeId *, void *,
            size_t, const UA_Variant *, size_t, UA_Variant *out) {
             server::impl *self = self_of(mc);
             const uint64_t last = self->owner.link_.pause();
             self->say("pause after cycle " + std::to_string(last));
             return set_output_cycle(out, last);
         }},
        {"Step", {{"Cycles", &UA_TYPES[UA_TYPES_UINT32]}}, {{"LastCycle", u64}},
         [](UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *mc, const UA_NodeId *, void *,
            size_t, const UA_Variant *in, size_t, UA_Variant *out) {
             if (!UA_Variant_hasScalarType(&in[0], &UA_TYPES[UA_TYPES_UINT32])) return UA_STATUSCODE_BADTYPEMISMATCH;
             const UA_UInt32 n = *static_cast<const UA_UInt32 *>(in[0].data);
             if (n == 0 || n > max_step) return UA_STATUSCODE_BADOUTOFRANGE;
             return self_of(mc)->start_step(out, n);
         }},
        {"Resume", {}, {},
         [](UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *mc, const UA_NodeId *, void *,
            size_t, const UA_Variant *, size_t, UA_Variant *) {
             server::impl *self = self_of(mc);
             self->owner.link_.resume();
             self->say("resume");
             return UA_STATUSCODE_GOOD;
         }},
    };
    for (const method_def &m : methods) {
        std::vector<UA_Argument> in, out;
        for (const auto &[name, type] : m.inputs) in.push_back(argument(name, type));
        for (const auto &[name, type] : m.outputs) out.push_back(argument(name, type));
        UA_MethodAttributes attr = UA_MethodAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(m.name));
        attr.executable = true;
        attr.userExecutable = true;
        owned_id id(std::string(plc_object_id) + "#" + m.name), parent(plc_object_id);
        if (UA_Server_addMethodNode(ua, id.id, parent.id, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                    UA_QUALIFIEDNAME(ns, const_cast<char *>(m.name)), attr, m.call, in.size(),
                                    in.data(), out.size(), out.data(), &plc_context, nullptr) != UA_STATUSCODE_GOOD) {
            say(std::string("cannot add the method ") + m.name);
            return false;
        }
    }
    return true;
}

namespace {

const char *const diagnostics_folder = "PLC/Diagnostics";

struct diagnostic_def {
    const char *name;
    const UA_DataType *type;
};

const diagnostic_def diagnostic_defs[] = {
    {"Cycles", &UA_TYPES[UA_TYPES_UINT64]},
    {"PublishedCycles", &UA_TYPES[UA_TYPES_UINT64]},
    {"DroppedCycles", &UA_TYPES[UA_TYPES_UINT64]},
    {"Overruns", &UA_TYPES[UA_TYPES_UINT64]},
    {"ExecutionMinNs", &UA_TYPES[UA_TYPES_INT64]},
    {"ExecutionMaxNs", &UA_TYPES[UA_TYPES_INT64]},
    {"ExecutionMeanNs", &UA_TYPES[UA_TYPES_INT64]},
    {"WakeupLatencyMaxNs", &UA_TYPES[UA_TYPES_INT64]},
    {"LostLogMessages", &UA_TYPES[UA_TYPES_UINT64]},
    {"Paused", &UA_TYPES[UA_TYPES_BOOLEAN]},
    {"WatchdogFault", &UA_TYPES[UA_TYPES_STRING]},
};

std::string diagnostic_id(const char *name) { return std::string(diagnostics_folder) + "/" + name; }

}  // namespace

bool server::impl::add_diagnostics() {
    UA_ObjectAttributes fattr = UA_ObjectAttributes_default;
    fattr.displayName = text("Diagnostics");
    owned_id folder(diagnostics_folder), plc(plc_object_id);
    if (UA_Server_addObjectNode(ua, folder.id, plc.id, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                UA_QUALIFIEDNAME(ns, const_cast<char *>("Diagnostics")),
                                UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), fattr, nullptr,
                                nullptr) != UA_STATUSCODE_GOOD)
        return false;
    for (const diagnostic_def &d : diagnostic_defs) {
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(d.name));
        attr.dataType = d.type->typeId;
        attr.valueRank = UA_VALUERANK_SCALAR;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ;
        owned_id id(diagnostic_id(d.name));
        if (UA_Server_addVariableNode(ua, id.id, folder.id, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                      UA_QUALIFIEDNAME(ns, const_cast<char *>(d.name)),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr,
                                      nullptr) != UA_STATUSCODE_GOOD)
            return false;
    }
    update_diagnostics();
    return true;
}

void server::impl::update_diagnostics() {
    const cycle_figures f = owner.link_.figures();
    auto put = [this](const char *name, const void *value, const UA_DataType *type) {
        UA_Variant v;
        UA_Variant_setScalar(&v, const_cast<void *>(value), type);
        owned_id id(diagnostic_id(name));
        UA_Server_writeValue(ua, id.id, v);
    };
    const UA_UInt64 u[] = {f.cycles, f.samples, f.dropped, f.overruns};
    put("Cycles", &u[0], &UA_TYPES[UA_TYPES_UINT64]);
    put("PublishedCycles", &u[1], &UA_TYPES[UA_TYPES_UINT64]);
    put("DroppedCycles", &u[2], &UA_TYPES[UA_TYPES_UINT64]);
    put("Overruns", &u[3], &UA_TYPES[UA_TYPES_UINT64]);
    const UA_Int64 i[] = {f.execution_min_ns, f.execution_max_ns, f.execution_mean_ns, f.latency_max_ns};
    put("ExecutionMinNs", &i[0], &UA_TYPES[UA_TYPES_INT64]);
    put("ExecutionMaxNs", &i[1], &UA_TYPES[UA_TYPES_INT64]);
    put("ExecutionMeanNs", &i[2], &UA_TYPES[UA_TYPES_INT64]);
    put("WakeupLatencyMaxNs", &i[3], &UA_TYPES[UA_TYPES_INT64]);
    const UA_UInt64 lost = f.lost_logs;
    put("LostLogMessages", &lost, &UA_TYPES[UA_TYPES_UINT64]);
    const UA_Boolean paused = f.paused;
    put("Paused", &paused, &UA_TYPES[UA_TYPES_BOOLEAN]);
    UA_String fault = UA_STRING(const_cast<char *>(f.watchdog_fault.c_str()));
    put("WatchdogFault", &fault, &UA_TYPES[UA_TYPES_STRING]);
    // A new watchdog fault is an event too.
    if (!f.watchdog_fault.empty() && f.watchdog_fault != last_fault_) raise("watchdog: " + f.watchdog_fault, 1000);
    last_fault_ = f.watchdog_fault;
}

void server::impl::raise(const std::string &message, UA_UInt16 severity) {
    owned_id source(plc_object_id);
    UA_LocalizedText msg = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(message.c_str()));
    if (UA_Server_createEvent(ua, source.id, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE), severity, msg, nullptr,
                              nullptr, nullptr) != UA_STATUSCODE_GOOD)
        say("an event could not be raised: " + message);
}

void server::impl::raise_events() {
    for (const log_entry &e : owner.link_.take_logs()) {
        // Levels 0 (critical) and 1 (warning) are events; the others are
        // the program's chatter.
        if (e.level > 1) continue;
        raise(e.text, e.level == 0 ? 900 : 600);
    }
}

namespace {

// Whether HOST:PORT can be listened on now: "" when it can, else why not.
// The stack logs a failed bind and starts all the same, so the server asks
// the system first; what could take the port in between is no more than
// another program starting at the same instant.
std::string probe_listen(const std::string &host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) return gai_strerror(rc);
    std::string why = "no address";
    bool ok = false;
    for (addrinfo *ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 1) == 0) ok = true;
        else why = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    return ok ? "" : why;
}

}  // namespace

bool server::impl::build(std::string *error) {
    if (std::string why = probe_listen(owner.opts_.host, owner.opts_.port); !why.empty()) {
        *error = "opcua: cannot listen on " + server_url(owner.opts_.host, owner.opts_.port) + ": " + why;
        return false;
    }
    // The stack's log goes into the timeline: set before the configuration
    // is made, so that every part of the stack logs there.
    logger_.log = &log_line;
    logger_.context = this;
    logger_.clear = &clear_logger;
    UA_ServerConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.logging = &logger_;
    const std::string url = server_url(owner.opts_.host, owner.opts_.port);
    if (std::string bad = configure_stack(&cfg, owner.opts_.host, owner.opts_.port, owner.opts_.tick_ns);
        !bad.empty()) {
        UA_ServerConfig_clear(&cfg);
        *error = "opcua: " + bad;
        return false;
    }
    // The certificate, the trust folder, the policies and who logs in
    // (security/server_security.h), from the folder the options name.
    security::users_config users = owner.opts_.users;
    users.anonymous_write = owner.opts_.access.anonymous_writes;
    std::string why;
    std::optional<security::security_material> secured =
        security::prepare_security(owner.opts_.security_folder, owner.opts_.host, std::move(users), &why);
    if (!secured || security::apply_security(&cfg, *secured, &why) != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clear(&cfg);
        *error = "opcua: " + why;
        return false;
    }
    for (const std::string &w : secured->warnings) say("warning: " + w);
    ua = UA_Server_newWithConfig(&cfg);
    if (ua == nullptr) {
        *error = "opcua: the server cannot be created";
        return false;
    }
    UA_ServerConfig *config = UA_Server_getConfig(ua);
    config->accessControl.getUserAccessLevel = &user_access_level;
    config->accessControl.getUserExecutable = &user_executable;
    config->accessControl.getUserExecutableOnObject = &user_executable_on_object;
    config->sampledByApplication = &sampled_by_application;
    config->context = this;
    config->asyncOperationCancelCallback = [](UA_Server *server, const void *output) {
        static_cast<impl *>(UA_Server_getConfig(server)->context)->cancel_step(output);
    };
    if (!add_object_types() || !add_plc_object() || !add_folders() || !add_variables() || !add_methods() || !add_diagnostics()) {
        *error = "opcua: the address space cannot be built";
        return false;
    }
    if (UA_Server_run_startup(ua) != UA_STATUSCODE_GOOD) {
        *error = "opcua: cannot listen on " + url;
        return false;
    }
    building = false;
    return true;
}

}  // namespace plc_host::opcua

namespace plc_host::opcua {

std::string parse_listen(std::string_view text, options &opts) {
    plc::text::host_port at;
    if (std::string bad = plc::text::parse_host_port(text, plc::text::client_with_default(default_port), &at);
        !bad.empty())
        return bad;
    opts.host = std::move(at.host);
    opts.port = at.port;
    return "";
}

server::server(const options &opts, const module &m, const variable_map &map,
               std::function<std::string()> watchdog_fault)
    : opts_(opts), mod_(m), map_(map), link_(m, map, std::move(watchdog_fault)) {}

server::~server() { stop(); }

void server::prepare(session &s) {
    impl_ = std::make_unique<impl>(*this);
    impl_->space = plan_address_space(map_);
    for (const variable &v : map_.all()) impl_->traced.push_back(v.traceable() && s.traces(v));
    link_.prepare(s);
}

void server::attach(session &s) { link_.attach(s); }

bool server::start(std::string *error) {
    if (!impl_) {
        *error = "opcua: the server was not prepared";
        return false;
    }
    if (!impl_->build(error)) {
        // What the stack and the setup said about it.
        std::lock_guard lock(lines_mutex_);
        for (const std::string &l : impl_->build_log) *error += "\n  " + l;
        for (const std::string &l : lines_) *error += "\n  " + l;
        lines_.clear();
        impl_.reset();
        return false;
    }
    // One round: the cycles published since the last, then the stack's
    // event loop for at most a base tick (it returns at once when a request
    // or a timer of its own was handled), so a request sees a cycle at most
    // about a tick old.
    const double tick_ms = static_cast<double>(opts_.tick_ns) / 1e6;
    const auto wait_ms = static_cast<UA_UInt32>(std::clamp(tick_ms, 1.0, max_round_ms));
    // From here a swap waits for this thread to take it (session_link.h).
    link_.serving(true);
    thread_ = std::thread([this, wait_ms] {
        UA_EventLoop *loop = UA_Server_getConfig(impl_->ua)->eventLoop;
        while (!stopping_.load()) {
            impl_->follow_swap();
            impl_->apply_cycles();
            loop->run(loop, wait_ms);
        }
        link_.serving(false);
    });
    pthread_setname_np(thread_.native_handle(), "plc-opcua");  // for top -H
    return true;
}

bool server::poll(reporter &out, const session &s, std::string *) {
    link_.refresh(s);
    const where_when at{s.elapsed(), s.tick(), s.cycles_run()};
    if (!announced_ && impl_) {
        announced_ = true;
        const std::string where = opts_.host + ":" + std::to_string(opts_.port);
        out.opcua(at, "listening on opc.tcp://" + where + (opts_.access.anonymous_writes
                                                               ? ", anonymous sessions may write"
                                                               : ", anonymous sessions read only"));
        if (!web::is_loopback(opts_.host))
            out.opcua(at, "warning: " + where + " is reachable from other machines: they can browse, read and "
                                                "subscribe to the PLC" +
                              (opts_.access.anonymous_writes ? ", and change it" : ""));
    }
    std::deque<std::string> lines;
    {
        std::lock_guard lock(lines_mutex_);
        lines.swap(lines_);
    }
    for (const std::string &l : lines) out.opcua(at, l);
    return true;
}

void server::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        thread_.join();
        // A step under way ends at the stop (its cancel asks stopping_); the
        // stack then cancels the calls still open.
        impl_->stop_stepper();
        UA_Server_run_shutdown(impl_->ua);
    }
}

}  // namespace plc_host::opcua
