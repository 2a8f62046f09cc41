#include "ormund/apis/health.h"

#include "ormund/http/router.h"

namespace ormund::apis {

void BindHealthApi(core::App&, http::Router& router, std::function<std::string()> notes) {
  router.GET("/api/health", [notes = std::move(notes)](http::RequestEvent& e) {
    std::string data = notes ? notes() : std::string();
    if (data.empty()) data = "{}";
    // Members in this order, so the text is written as is rather than from a sorted map.
    return e.JSON(200, R"({"message":"API is healthy.","code":200,"data":)" + data + "}");
  });
}

}  // namespace ormund::apis
