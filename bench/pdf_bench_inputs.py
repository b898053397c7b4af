#!/usr/bin/env python3
"""Makes the inputs of the PDF benchmark in the folder given: 200 one-page digital invoices
(digital/NNN_Factura_<hint>.pdf) and a 10-page scan at 300 dpi (scan10.pdf).
Uses the fixture writer of the PDF tests; needs pdftoppm for the scan."""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "fixtures", "pdf"))
import make_fixtures as fx  # noqa: E402

SUPPLIERS = ["Acme Suministros S.L.", "Transportes Norte S.A.", "Muller Technik GmbH",
             "Papeleria Central S.L.", "Consultores Reunidos S.L.P.", "Bright Office Ltd.",
             "Energia Verde S.A.U.", "Imprenta Rapida S.L."]


def eu(cents):
    whole, frac = divmod(cents, 100)
    return "{:,}".format(whole).replace(",", ".") + ",%02d" % frac


def invoice_lines(rng, n):
    supplier = rng.choice(SUPPLIERS)
    base = rng.randint(1000, 5_000_000)
    vat = base * 21 // 100
    lines = [(50, 790, supplier), (50, 772, "CIF: B%08d" % rng.randint(0, 99999999)),
             (50, 754, "C/ Mayor %d, 28013 Madrid" % rng.randint(1, 200)),
             (350, 790, "Factura n\u00ba: F-2024/%04d" % n),
             (350, 772, "Fecha: %02d/%02d/2024" % (rng.randint(1, 28), rng.randint(1, 12))),
             (50, 720, "Cliente: Mi Empresa S.L."), (50, 702, "NIF cliente: B%08d" % 22222222)]
    y = 660
    for item in range(rng.randint(3, 12)):
        qty = rng.randint(1, 20)
        lines += [(50, y, "Articulo %d de la linea %d" % (rng.randint(100, 999), item + 1)),
                  (300, y, str(qty)), (350, y, eu(rng.randint(100, 99999)) + " \u20ac")]
        y -= 16
    y -= 20
    lines += [(50, y, "Base imponible"), (250, y, "IVA 21%"), (400, y, "Total factura"),
              (50, y - 18, eu(base) + " \u20ac"), (250, y - 18, eu(vat) + " \u20ac"),
              (400, y - 18, eu(base + vat) + " \u20ac")]
    return supplier, lines


def main():
    out = sys.argv[1]
    rng = random.Random(7)
    os.makedirs(os.path.join(out, "digital"), exist_ok=True)
    for n in range(1, 201):
        supplier, lines = invoice_lines(rng, n)
        pdf = fx.Pdf()
        pdf.page(fx.text_ops(lines, size=10))
        hint = supplier.split()[0]
        with open(os.path.join(out, "digital", "%03d_Factura_%s.pdf" % (n, hint)), "wb") as f:
            f.write(pdf.bytes())
    text = fx.Pdf()
    for page in range(10):
        _, lines = invoice_lines(rng, 1000 + page)
        text.page(fx.text_ops(lines, size=11))
    with open(os.path.join(out, "scan10.pdf"), "wb") as f:
        f.write(fx.scan_of(text.bytes(), 595, 842, dpi=300))


if __name__ == "__main__":
    main()
