/*
 * Serves embedded files: a linear search on the exact path, then brotli decoding into a buffer
 * sized from the table. The outcome becomes a status and a body, with the same four headers on
 * every answer.
 */
#include "assets.h"

#include <cstdint>

#include <brotli/decode.h>

namespace qv::shell {

const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  for (const Asset& asset : assets) {
    // The match is exact: "/index.html" does not match "index.html".
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool decode_asset(const Asset& asset, std::string& out) {
  out.resize(asset.size);
  // The count is in and out: it goes in as the buffer's capacity and comes back as the number of
  // bytes written.
  std::size_t decoded = asset.size;
  // The output buffer is exactly the recorded size: a stream that would grow past it fails.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), asset.brotli.data(), &decoded,
      reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that decodes to fewer bytes than recorded can still report success, so the count is
  // checked as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    out.clear();
    return false;
  }
  return true;
}

AssetResponse serve_asset(std::span<const Asset> assets, std::string_view path,
                          std::string_view content_security_policy) {
  AssetResponse response;
  // The plain-text type stays for the 404 and 500 bodies; only a decoded asset takes its own MIME
  // type.
  std::string_view mime = "text/plain; charset=utf-8";
  const Asset* asset = find_asset(assets, path);
  if (asset == nullptr) {
    response.status = 404;
    response.body = "not found";
  } else if (!decode_asset(*asset, response.body)) {
    response.status = 500;
    response.body = "asset cannot be decoded";
  } else {
    response.status = 200;
    mime = asset->mime;
  }
  response.headers = {
      {"Content-Type", std::string(mime)},
      {"Content-Security-Policy", std::string(content_security_policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  return response;
}

}  // namespace qv::shell
