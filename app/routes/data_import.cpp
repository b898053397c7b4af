#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/web/context.hpp"

namespace fenra {

void register_data_import(App& app) {
  add_routes(app, {
  });
}

}  // namespace fenra
