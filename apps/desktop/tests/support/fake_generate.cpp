/*
 * Puts result files and upload addresses on the FakeCloud's HTTPS server, beside the scripted
 * actions of the base class. artifact() registers the file's route and returns the JSON text for a
 * test to embed in a scripted reply.
 */
#include "support/fake_generate.hpp"

#include "base/sha256.hpp"

namespace lumenarch::testing {

FakeGenerateProxy::FakeGenerateProxy(FakeCloud& cloud) : FakeCloudFunction(cloud, kFunction) {}

std::string FakeGenerateProxy::artifact(const std::string& path, const std::string& bytes, const std::string& mime,
                                        const std::string& sha256, long long declared) {
  cloud_.server().route("GET", path, HttpResponse{.status = 200, .body = bytes});
  // An empty sha256 or a negative size means the real value. Other values, 0 bytes included, are
  // announced as given while the served bytes stay unchanged.
  const std::string digest = sha256.empty() ? sha256_hex(bytes) : sha256;
  const long long size = declared >= 0 ? declared : static_cast<long long>(bytes.size());
  return "{\"url\":\"" + https_url(path) + "\",\"mime\":\"" + mime + "\",\"bytes\":" + std::to_string(size) +
         ",\"sha256\":\"" + digest + "\"}";
}

void FakeGenerateProxy::upload_route(const std::string& path, HttpResponse reply) {
  cloud_.server().route("PUT", path, std::move(reply));
}

// Filters by method alone, so PUTs to any path of the cloud are included.
std::vector<HttpRequest> FakeGenerateProxy::uploads() const {
  std::vector<HttpRequest> out;
  for (auto& r : cloud_.requests())
    if (r.method == "PUT") out.push_back(r);
  return out;
}

std::string FakeGenerateProxy::sha256_hex(const std::string& bytes) { return base::sha256_hex(bytes); }

}  // namespace lumenarch::testing
