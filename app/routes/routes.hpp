#pragma once
// The route groups; create_app registers them in this order.
namespace fenra {
struct App;
void register_invoices(App& app);        // "/invoices"
void register_settings(App& app);        // "/settings"
void register_data_import(App& app);     // "/import"
void register_dashboard(App& app);       // "/"
void register_bank_templates(App& app);  // "/api/bank-templates"
void register_bank_ledger(App& app);     // "/bank"
void register_reports(App& app);         // "/reports"
void register_review(App& app);          // "/review"
}  // namespace fenra
