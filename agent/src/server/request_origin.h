// The origin rule applied to the Origin header(s) of an HTTP request.
#pragma once

#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>

#include "server/origin_policy.h"

namespace bk {

// The first Origin header value the policy refuses; none when all pass or there is none.
[[nodiscard]] std::optional<std::string> refused_origin(const boost::beast::http::fields& request,
                                                        const OriginPolicy& policy);

}  // namespace bk
