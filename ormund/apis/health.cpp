#include "ormund/apis/health.h"

#include "ormund/http/router.h"

namespace ormund::apis {

void BindHealthApi(core::App&, http::Router& router) {
  router.GET("/api/health", [](http::RequestEvent& e) {
    // Members in this order, so the text is written as is rather than from a sorted map.
    return e.JSON(200, R"({"message":"API is healthy.","code":200,"data":{}})");
  });
}

}  // namespace ormund::apis
