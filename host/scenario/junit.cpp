// junit.cpp - see junit.h.
#include "junit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plc_host {

// The callback holds this, so the recorder must stay where it was built while subscribed.
// subscription_ is declared after cases_ and so is destroyed first, which leaves no callback with
// a dead vector.
junit_recorder::junit_recorder(event_stream &stream) {
    subscription_ = stream.subscribe(events::k_expectation, [this](const events::body &b) {
        const events::expectation &e = std::get<events::expectation>(b);
        const expectation_report &r = e.r;
        junit_case c;
        c.name = "line " + std::to_string(r.line) + ": " + r.text;
        if (!r.reached) {
            c.outcome = junit_case::not_reached;
            c.message = "the run ended before this line";
        } else {
            c.outcome = r.held ? junit_case::held : junit_case::failed;
            c.message = r.why;
        }
        c.time = e.at.time;
        cases_.push_back(std::move(c));
    });
}

std::string xml_escape(const std::string &text) {
    std::string out;
    // Taken as unsigned so that UTF-8 bytes from 0x80 up pass unchanged; as negative chars they
    // would fall under the 0x20 test and turn into question marks.
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 has no way to write these bytes.
                if (c < 0x20 && c != '\t' && c != '\n') out += "?";
                else out += static_cast<char>(c);
        }
    }
    return out;
}

bool write_junit(const std::string &path, const std::string &suite, const std::vector<junit_case> &cases,
                 double seconds, std::string *error) {
    // Lines the run never reached count as failures too, so a run cut short does not show as
    // passed.
    std::size_t failures = 0;
    for (const junit_case &c : cases)
        if (c.outcome != junit_case::held) ++failures;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    char head[256];
    std::snprintf(head, sizeof head, "<testsuites tests=\"%zu\" failures=\"%zu\" time=\"%.3f\">\n", cases.size(),
                  failures, seconds);
    x += head;
    // Starts with the quote that closes the name attribute. The suite name is appended outside
    // this fixed buffer, so its length cannot cut the tag short.
    std::snprintf(head, sizeof head, "\" tests=\"%zu\" failures=\"%zu\" errors=\"0\" time=\"%.3f\">\n",
                  cases.size(), failures, seconds);
    x += "  <testsuite name=\"" + xml_escape(suite) + head;
    double previous = 0;
    for (const junit_case &c : cases) {
        char time[32];
        // Verdicts carry the time since the start, but a test case wants its own duration, so each
        // gets the step from the latest time before it. Verdicts at 1.0, 1.5 and 1.2 s give 1.000,
        // 0.500 and 0.000.
        std::snprintf(time, sizeof time, "%.3f", c.time > previous ? c.time - previous : 0.0);
        if (c.time > previous) previous = c.time;
        x += "    <testcase classname=\"" + xml_escape(suite) + "\" name=\"" + xml_escape(c.name) + "\" time=\"" +
             time + "\"";
        if (c.outcome == junit_case::held) {
            x += "/>\n";
            continue;
        }
        const char *type = c.outcome == junit_case::failed ? "expectation failed" : "not reached";
        x += ">\n      <failure type=\"" + std::string(type) + "\" message=\"" + xml_escape(c.message) + "\">" +
             xml_escape(c.message) + "</failure>\n    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    // Next to the target, so that the rename stays within one file system.
    const std::string tmp = path + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(x.data(), 1, x.size(), f) == x.size();
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also reports errors that show up only when the buffer is flushed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace plc_host
