// assets.h - the files of the web page, built into plc-host (generated into
// web_assets.cpp by embed_assets.cmake from host/web/assets/), so that the
// page works offline and needs nothing beside the binary.
#pragma once

#include <cstddef>
#include <span>

namespace plc_host::web {

struct asset {
    const char *path;  // as requested: /index.html, /app.js, ...
    const char *type;  // Content-Type
    const char *data;
    std::size_t size;
};

std::span<const asset> assets();

}  // namespace plc_host::web
