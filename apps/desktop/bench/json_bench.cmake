# The JSON benchmark compares against nlohmann::json; only it links the library.
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
