// device.cpp - reading a device's settings from a URL or a TOML table.
#include "device.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "iec_text.h"
#include "text_fields.h"

namespace plc::io {

namespace {

// Turns a device's description into a device_config, with one set of helpers for both forms.
// parse_url splits a URL into the address, for parse_address, and the query, whose items go one by
// one to apply(); that picks set_ms, set_safe or parse_range by the key. device_from_toml runs the
// same URL parser first and then adds the table's other keys, as text through apply() or directly
// for its map and safe entries. A helper that fails returns false with a message in *error, and
// its callers put the context in front. check() comes last, since the ranges may come from either
// place.
constexpr unsigned kMaxMs = 600000;  // ten minutes: any longer is a typo

// The match is exact and in lower case. apply() also uses it to ask whether a key could be a map
// item at all, so an unknown prefix is an answer and not an error.
std::optional<modbus::table> table_of(std::string_view prefix) {
    if (prefix == "co") return modbus::table::coils;
    if (prefix == "di") return modbus::table::discrete_inputs;
    if (prefix == "ir") return modbus::table::input_registers;
    if (prefix == "hr") return modbus::table::holding_registers;
    return std::nullopt;
}

// Makes one key of the spellings of a location: "%iw0" and "IW0" both become "IW0", so a later
// safe value replaces an earlier one for the same place.
std::string without_percent(std::string_view t) {
    if (!t.empty() && t.front() == '%') t.remove_prefix(1);
    return iec::upper_case(t);
}

// "di0-7" = "IX0.0": one range of the map.
bool parse_range(std::string_view key, std::string_view value, range_config *out, std::string *error) {
    const std::string quoted = "\"" + std::string(key) + "=" + std::string(value) + "\"";
    // Two letters and at least one character after them. A shorter key would make substr(2) below
    // throw or leave no address to read.
    if (key.size() < 3) {
        *error = "a map item is TABLE FIRST[-LAST]=IEC with TABLE co, di, ir or hr, as in di0-7=IX0.0; got " + quoted;
        return false;
    }
    const std::optional<modbus::table> t = table_of(key.substr(0, 2));
    if (!t) {
        *error = "the table of a map item is co, di, ir or hr, got " + quoted;
        return false;
    }
    std::string_view span = key.substr(2);
    const std::size_t dash = span.find('-');
    uint64_t first = 0, last = 0;
    // Without a dash, substr(0, npos) is the whole span. "di0-" has an empty last address and
    // "di0-7-9" has "7-9" for one; parse_bounded refuses both.
    if (!plc::text::parse_bounded(span.substr(0, dash), 0, 65535, &first) ||
        (dash != std::string_view::npos && !plc::text::parse_bounded(span.substr(dash + 1), 0, 65535, &last))) {
        *error = "the addresses of a map item are numbers from 0 to 65535, as in di0-7; got " + quoted;
        return false;
    }
    if (dash == std::string_view::npos) last = first;
    // Must come before the count: with unsigned numbers, a last address below the first would wrap
    // to a huge one.
    if (last < first) {
        *error = "the last address comes before the first in " + quoted;
        return false;
    }
    const bool bits = *t == modbus::table::coils || *t == modbus::table::discrete_inputs;
    // Both ends are included, so di0-7 is 7 - 0 + 1 = 8 bits. In 64 bits the full span 0-65535
    // counts as 65536, which uint16_t would turn into 0.
    const uint64_t count = last - first + 1;
    // These are Modbus's limits for one write request. They hold here for the tables that are only
    // read as well, although a read may carry 2000 bits or 125 registers.
    if (count > (bits ? 1968u : 123u)) {
        *error = std::string("one request carries at most ") + (bits ? "1968 bits" : "123 registers") +
                 "; split " + quoted + " in two";
        return false;
    }
    const std::optional<modbus::iec_address> a = modbus::parse_iec_address(value);
    // A bit location has to name one of the 8 bits of a byte, so IX0.8 is refused although it has
    // the shape of an address.
    if (!a || (a->size == 'X' && a->bit > 7)) {
        *error = "the location of a map item is an IEC bit or word location such as IX0.0 or IW2; got " + quoted;
        return false;
    }
    // Both sides must be bits or both must not be: di0=IW0 and hr0=IX0.0 each fail here.
    if (bits != (a->size == 'X')) {
        *error = std::string(bits ? "coils and discrete inputs map onto bit locations (IX, QX)"
                                  : "registers map onto byte and word locations (IB, IW, ID, IL, QB, QW, QD, QL)") +
                 "; got " + quoted;
        return false;
    }
    if (a->area == 'M') {
        *error = "a device maps onto inputs (%I) and outputs (%Q), not memory; got " + quoted;
        return false;
    }
    // Coils and holding registers can be written as well as read, so they may go with either area.
    if (a->area == 'Q' && (*t == modbus::table::discrete_inputs || *t == modbus::table::input_registers)) {
        *error = "a device's discrete inputs and input registers can only be read: map them onto %I; got " + quoted;
        return false;
    }
    // *out is written only after the last check. The casts lose nothing: `first` is at most 65535
    // and `count` at most 1968.
    out->space = *t;
    out->first = static_cast<uint16_t>(first);
    out->count = static_cast<uint16_t>(count);
    out->start = *a;
    out->text = std::string(key) + "=" + std::string(value);
    return true;
}

// Reads one duration into *out, which keeps its former value on a refusal. `zero_ok` sets the
// lower bound: apply() lets the period and the stale time be 0, but not the timeout.
bool set_ms(std::string_view key, std::string_view value, unsigned *out, bool zero_ok, std::string *error) {
    uint64_t v = 0;
    const uint64_t lowest = zero_ok ? 0 : 1;
    if (!plc::text::parse_bounded(value, lowest, kMaxMs, &v)) {
        *error = std::string(key) + " is a number of milliseconds " + plc::text::bounds_text(lowest, kMaxMs) +
                 ", got \"" + std::string(value) + "\"";
        return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

bool set_safe(std::string_view location, std::string_view value, device_config *d, std::string *error,
              const std::string &where = {}) {
    const std::optional<modbus::iec_address> a = modbus::parse_iec_address(location);
    if (!a || a->area != 'I') {
        *error = "a safe value is for an input location, as in safe.IW0=100; got \"" + std::string(location) + "\"";
        return false;
    }
    const std::string v(value);
    char *end = nullptr;
    (void)std::strtod(v.c_str(), &end);
    const std::string upper = iec::upper_case(v);
    // strtod has to use up the whole text: it stops at the 'a' of "12abc", which is refused. An
    // empty text needs its own test, because there the start and the end are the same place. TRUE
    // and FALSE pass in either case of letters.
    if ((v.empty() || end != v.c_str() + v.size()) && upper != "TRUE" && upper != "FALSE") {
        *error = "the safe value of " + std::string(location) + " is a number, got \"" + v + "\"";
        return false;
    }
    // Whether it fits the variable there is known once the map is: create().
    d->safe[without_percent(location)] = {v, where};
    return true;
}

// One key=value of the query (or of the TOML table, whose keys match).
bool apply(std::string_view key, std::string_view value, device_config *d, std::string *error) {
    if (key == "unit") {
        uint64_t u = 0;
        if (!plc::text::parse_bounded(value, 0, 255, &u)) {
            *error = "unit is a number from 0 to 255, got \"" + std::string(value) + "\"";
            return false;
        }
        d->unit = static_cast<int>(u);
        return true;
    }
    // The name with and without _ms means the same setting in milliseconds, and the message
    // repeats the spelling that was used.
    if (key == "period" || key == "period_ms") return set_ms(key, value, &d->period_ms, true, error);
    if (key == "timeout" || key == "timeout_ms") return set_ms(key, value, &d->timeout_ms, false, error);
    if (key == "stale" || key == "stale_ms") return set_ms(key, value, &d->stale_ms, true, error);
    if (key == "fault") {
        if (value == "keep") d->fault = fault_policy::keep;
        else if (value == "safe") d->fault = fault_policy::safe;
        else {
            *error = "fault is keep (inputs keep their last values) or safe (they take their safe values), got \"" +
                     std::string(value) + "\"";
            return false;
        }
        return true;
    }
    if (key == "order") {
        if (value == "big") d->order = modbus::word_order::big;
        else if (value == "little") d->order = modbus::word_order::little;
        else {
            *error = "order is big or little, got \"" + std::string(value) + "\"";
            return false;
        }
        return true;
    }
    // From here the value has no file and line to point to, so `where` stays empty; the TOML
    // reader calls set_safe itself to give one.
    if (key.rfind("safe.", 0) == 0) return set_safe(key.substr(5), value, d, error);
    // The digit separates a map item from a misspelt setting: "discard" begins with "di" but gets
    // the message about unknown settings, not one about addresses. The cast is needed because
    // isdigit is undefined for a negative char.
    if (key.size() >= 3 && table_of(key.substr(0, 2)) &&
        std::isdigit(static_cast<unsigned char>(key[2]))) {
        range_config r;
        if (!parse_range(key, value, &r, error)) return false;
        // Map items add up, while a repeated unit or period replaces the earlier value.
        d->ranges.push_back(r);
        return true;
    }
    *error = "unknown setting \"" + std::string(key) +
             "\" (unit, period, timeout, stale, fault, order, safe.LOCATION, or a map item such as di0-7)";
    return false;
}

// modbus-tcp://HOST:PORT, without the query. A device is connected to, so
// it has a real port, 502 when the URL leaves it out.
bool parse_address(std::string_view text, device_config *d, std::string *error) {
    constexpr std::string_view scheme = "modbus-tcp://";
    // substr shortens itself to what is there, so a text shorter than the scheme simply compares
    // unequal. The scheme must be in lower case.
    if (text.substr(0, scheme.size()) != scheme) {
        *error = "an I/O device is modbus-tcp://HOST:PORT[?unit=N&...], got \"" + std::string(text) + "\"";
        return false;
    }
    plc::text::host_port at;
    const std::string bad =
        plc::text::parse_host_port(text.substr(scheme.size()), plc::text::client_with_default(502), &at);
    if (!bad.empty()) {
        *error = bad + ", in the device \"" + std::string(text) + "\"";
        return false;
    }
    d->host = std::move(at.host);
    d->port = at.port;
    return true;
}

// Kept apart from parse_url because a URL in a TOML table may lack map items as long as the
// table's own keys supply them.
bool check(device_config *d, std::string *error) {
    if (d->ranges.empty()) {
        *error = d->text + ": maps nothing: add map items such as di0-7=IX0.0 or hr0-1=QD0";
        return false;
    }
    return true;
}

}  // namespace

std::string device_config::name() const {
    return plc::text::host_port_text(host, port) + " unit " + std::to_string(unit);
}

namespace {

// The address and the query of a URL, without the final checks.
bool parse_url(std::string_view url, device_config *d, std::string *error) {
    // Set before anything can fail, since the messages about the query and those of check() quote
    // it.
    d->text = std::string(url);
    const std::size_t q = url.find('?');
    if (!parse_address(url.substr(0, q), d, error)) return false;
    if (q == std::string_view::npos) return true;
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        // Moves past the item before judging it, so the loop always advances. "di0-7=IX0.0&unit=3"
        // yields "di0-7=IX0.0" and leaves "unit=3"; the last item leaves an empty view, which ends
        // the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A doubled or trailing '&' is allowed.
        if (item.empty()) continue;
        // Nothing is percent-decoded, so the '%' of a location such as %IX0.0 arrives as typed.
        const std::optional<plc::text::name_value> kv = plc::text::split_name_value(item);
        if (!kv) {
            *error = "expected KEY=VALUE in the query of \"" + d->text + "\", got \"" + std::string(item) + "\"";
            return false;
        }
        if (!apply(kv->name, kv->value, d, error)) {
            *error = d->text + ": " + *error;
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<device_config> parse_device(std::string_view url, std::string *error) {
    device_config d;
    // check() runs only if the URL parsed; otherwise its complaint about missing map items would
    // overwrite the real reason.
    if (!parse_url(url, &d, error) || !check(&d, error)) return std::nullopt;
    return d;
}

std::optional<device_config> device_from_toml(const toml::table &t, std::string *error) {
    // Null both when there is no url and when it is not a text.
    const auto *url = t.get_as<std::string>("url");
    if (url == nullptr) {
        *error = "an [[io]] table needs url = \"modbus-tcp://HOST:PORT\"";
        return std::nullopt;
    }
    device_config d;
    // Done before the loop, so the table's keys win wherever url stands in it: with ?unit=1 in the
    // URL and unit = 2 in the table, the unit is 2. Map items of both are kept.
    if (!parse_url(url->get(), &d, error)) {
        *error = "io url: " + *error;
        return std::nullopt;
    }
    for (const auto &[key, node] : t) {
        const std::string k(key.str());
        // Sets the message and returns an empty optional, so that `return where(...)` both reports
        // and leaves. It names the key being read.
        auto where = [&](const std::string &why) {
            *error = "io " + k + ": " + why;
            return std::optional<device_config>();
        };
        if (k == "url") continue;
        if (k == "map") {
            const toml::array *items = node.as_array();
            if (items == nullptr) return where("a list of map items such as [\"di0-7=IX0.0\"]");
            for (const toml::node &item : *items) {
                const auto *s = item.as_string();
                if (s == nullptr) return where("every map item is a text such as \"di0-7=IX0.0\"");
                // The views in item_kv point into this string, so it has to outlive them.
                const std::string text = s->get();
                const std::optional<plc::text::name_value> item_kv = plc::text::split_name_value(text);
                range_config r;
                std::string why;
                if (!item_kv) return where("expected TABLE FIRST[-LAST]=IEC, got \"" + text + "\"");
                if (!parse_range(item_kv->name, item_kv->value, &r, &why)) return where(why);
                d.ranges.push_back(r);
            }
            continue;
        }
        if (k == "safe") {
            const toml::table *safe = node.as_table();
            if (safe == nullptr) return where("a table of input locations and values, as in safe = { IW0 = 100 }");
            for (const auto &[loc, value] : *safe) {
                // set_safe takes text, as a URL gives it, so each kind of value is spelt out
                // first. A quoted value matches none of the branches, leaves `v` empty and is
                // refused as not a number.
                std::optional<std::string> v;
                if (const auto *i = value.as_integer()) v = std::to_string(i->get());
                else if (const auto *f = value.as_floating_point()) {
                    // The shortest text that reads back to the same number.
                    char buf[64];
                    // The shortest form of a double takes far fewer than 64 characters, so the
                    // buffer cannot run out and the error code is not looked at.
                    const auto r = std::to_chars(buf, buf + sizeof buf, f->get());
                    v = std::string(buf, r.ptr);
                } else if (const auto *b = value.as_boolean()) v = b->get() ? "TRUE" : "FALSE";
                else if (value.is_table())
                    return where("quote a bit location, as in \"" + std::string(loc.str()) + ".0\" = 1: unquoted, "
                                 "its dot makes a table");
                if (!v) return where("the safe value of " + std::string(loc.str()) + " is a number");
                const toml::source_region &src = value.source();
                // Kept with the value as FILE:LINE, because a value that does not fit its variable
                // is found only later, when this table is no longer at hand.
                const std::string at =
                    (src.path ? *src.path : std::string("the configuration")) + ":" + std::to_string(src.begin.line);
                std::string why;
                if (!set_safe(loc.str(), *v, &d, &why, at)) return where(why);
            }
            continue;
        }
        // The remaining keys go through apply() as text, so unit = 3 and unit = "3" are the same,
        // and "di0-7" = "IX0.0" works as a key of its own beside the map list.
        std::string text;
        if (const auto *s = node.as_string()) text = s->get();
        else if (const auto *i = node.as_integer()) {
            // Stops a negative number with a plain reason before apply() sees it.
            if (i->get() < 0) return where("must not be negative");
            text = std::to_string(i->get());
        } else {
            return where("expected a text or a number");
        }
        std::string why;
        if (!apply(k, text, &d, &why)) return where(why);
    }
    // By now the ranges of the URL, the map list and the single keys are all in `d`, so an empty
    // list really means that nothing is mapped.
    if (!check(&d, error)) return std::nullopt;
    return d;
}

}  // namespace plc::io
