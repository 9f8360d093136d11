// Placeholder until the test-folder handler lands.
#include "test_fs.hpp"

#include "operations/response.hpp"

namespace test_fs {
nlohmann::json handle(const nlohmann::json& request) {
  return operations::response(operations::request_id(request), operations::Message{"unsupported operation"});
}
}  // namespace test_fs
