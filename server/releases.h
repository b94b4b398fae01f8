// Client releases: the release endpoint GET /api/latest-client, the archives and their
// companion files under /releases/<name>, and publishing a release into the releases
// folder.
//
// The folder holds the archives ("oakhoard_<version>_<os>_<arch>.tar.gz" or ".zip"),
// a checksum file "oakhoard_<version>_checksums.txt" (SHA-256, `sha256sum` format) and
// the manifest "latest.json" ({"version": ..., "name": "oakhoard_<version>"}); clients
// append "_<os>_<arch>.tar.gz" to the announced download_url.
//
// Handlers may run on many threads at once: every request reads the folder afresh and
// nothing is cached. Publishing writes the manifest last, by an atomic rename, so a
// client never sees a version whose files are not in place.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "error.h"

namespace oakhoard::server {

struct ReleaseManifest {
  std::string version;
  std::string name;  // archive stem: "oakhoard_<version>"
};

// Reads <releasesDir>/latest.json.
Result<ReleaseManifest> readManifest(const std::string& releasesDir);

// Whether `name` may be served from the releases folder: one path element of
// letters, digits, '.', '_' and '-', starting with a letter or digit.
bool isServableReleaseName(const std::string& name);

// Routes GET /api/latest-client and GET /releases/<name>. An empty `releasesDir`
// answers 404 to both.
void mountReleases(httplib::Server& server, const std::string& releasesDir, const std::string& publicURL);

// Copies `archives` into `releasesDir` (created when missing), writes the checksum
// file, and then the manifest that makes `version` the latest release. Each archive's
// file name must be "oakhoard_<version>_<os>_<arch>.tar.gz" or ".zip".
Status publishRelease(const std::string& releasesDir, const std::string& version,
                      const std::vector<std::string>& archives);

}  // namespace oakhoard::server
