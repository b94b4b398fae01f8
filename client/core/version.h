// The build-time version text of the client ("0.1.0").
#pragma once

namespace oakhoard {
extern const char* const version;
}
