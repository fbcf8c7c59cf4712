/*
 * Tests each Origin field of a request in turn, since the header may be repeated, and copies the
 * refused text so that it outlives the request.
 */
#include "server/request_origin.h"

namespace bk {

std::optional<std::string> refused_origin(const boost::beast::http::fields& request,
                                          const OriginPolicy& policy) {
  const auto [begin, end] = request.equal_range(boost::beast::http::field::origin);
  for (auto field = begin; field != end; ++field) {
    const std::string_view origin(field->value().data(), field->value().size());
    if (!origin_allowed(origin, policy)) return std::string(origin);
  }
  return std::nullopt;
}

}  // namespace bk
