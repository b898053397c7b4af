#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/web/context.hpp"

namespace fenra {

void register_invoices(App& app) {
  add_routes(app, {
  });
}

}  // namespace fenra
