// What the document and folder handlers share: the caller and path values, and the folder routes
// that the documents router registers between its own.
#pragma once

#include "access/route_table.h"

#include <string>
#include <string_view>

namespace kovra {

struct DocumentPath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string document_id;
  std::string target;  // the path's userId or folderId, when the route has one
};

// The caller and the path values of the request's frame.
DocumentPath read_document_path(const Frame& f, std::string_view target = {});

// GET and POST `base` + "/folders", PATCH and DELETE `base` + "/folders/{folderId}".
void add_document_folder_routes(RouteTable& routes, const std::string& base);

}  // namespace kovra
