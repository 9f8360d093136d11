#include "operations/args.hpp"

#include "core/messages.hpp"

namespace operations {

OrMessage<std::string> data_string(const nlohmann::json& request, const char* member, std::size_t max_bytes) {
  if (!request.is_object()) return messages::missing_string_argument;
  const auto it = request.find(member);
  if (it == request.end() || !it->is_string()) return messages::missing_string_argument;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > max_bytes || text.find_first_of(std::string_view("\0\r", 2)) != std::string::npos)
    return messages::invalid_argument;
  return text;
}

OrMessage<std::filesystem::path> path_arg(const nlohmann::json& request, const char* member,
                                          const std::filesystem::path& home) {
  auto text = data_string(request, member, kMaxPathBytes);
  if (const auto* message = std::get_if<Message>(&text)) return *message;
  const auto& given = std::get<std::string>(text);
  if (given.empty()) return messages::invalid_path;

  std::filesystem::path built;
  if (given == "~") {
    built = home;
  } else if (given.starts_with("~/")) {
    // An absolute rest replaces the home directory, as a join does: "~//etc" is "/etc".
    built = home / given.substr(2);
  } else {
    // Absolute paths stand as given; the join leaves them alone. Everything else, "~name"
    // included, lies under the home directory.
    built = home / given;
  }

  for (const auto& component : built)
    if (component.native() == "..") return messages::traversal_denied;
  return built;
}

}  // namespace operations
