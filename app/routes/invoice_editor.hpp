#pragma once
// Handlers of the invoice editor and its record API; the `invoices` group's route table in
// invoices.cpp lists them with the group's other routes.
namespace fenra {
class RequestContext;
namespace invoice_editor {
void editor(RequestContext& ctx);          // GET   /invoices/<id>
void get_invoice(RequestContext& ctx);     // GET   /invoices/api/<id>
void update_invoice(RequestContext& ctx);  // PATCH /invoices/api/<id>
void validate(RequestContext& ctx);        // POST  /invoices/api/<id>/validate
void neighbours(RequestContext& ctx);      // GET   /invoices/api/<id>/neighbours?from=<list page>
void serve_pdf(RequestContext& ctx);       // GET   /invoices/api/<id>/pdf
void ocr_region(RequestContext& ctx);      // POST  /invoices/api/<id>/ocr-region
void read_qr(RequestContext& ctx);         // POST  /invoices/api/<id>/read-qr
void debug_pdf(RequestContext& ctx);       // GET   /invoices/api/<id>/pdf-debug
void einvoice_view(RequestContext& ctx);   // GET   /invoices/api/<id>/einvoice
void delete_invoice(RequestContext& ctx);  // DELETE /invoices/api/<id>
void read_again(RequestContext& ctx);      // POST  /invoices/api/<id>/read-again
void keep_both(RequestContext& ctx);       // POST  /invoices/api/<id>/not-duplicate
}  // namespace invoice_editor
}  // namespace fenra
