#!/usr/bin/env python3
"""Writes the small hand-made seed inputs of the fuzz targets: one valid file of each statement
format, a few tables and one e-invoice of each format, so that libFuzzer starts past the recognisers instead of finding the
shape of a Norma 43 header by chance. Run from anywhere; the files go next to this script."""
import io
import pathlib
import zipfile

HERE = pathlib.Path(__file__).resolve().parent / "seeds"


def n43_line(text):
    return text.ljust(80)[:80]


def norma43():
    lines = [
        n43_line("11" + "2100" + "0418" + "0200051332" + "240101" + "240131" + "2" + "00000000100000" + "978" + "3"
                 + "GRUPO NORTE SL"),
        n43_line("22" + "    " + "0418" + "240105" + "240105" + "02" + "099" + "1" + "00000000012550" + "0000000000"
                 + "000000000000" + "REF000000001"),
        n43_line("2301" + "RECIBO LUZ ENERO".ljust(38) + "COMPANIA ELECTRICA"),
        n43_line("22" + "    " + "0418" + "240110" + "240111" + "04" + "001" + "2" + "00000000200000" + "0000000000"
                 + "000000000000" + "FACTURA 17"),
        n43_line("33" + "2100" + "0418" + "0200051332" + "00001" + "00000000012550" + "00001" + "00000000200000" + "2"
                 + "00000000287450" + "978"),
        n43_line("88" + "9" * 18 + "000006"),
    ]
    return ("\r\n".join(lines) + "\r\n").encode("latin-1")


def qif():
    return (
        "!Type:Bank\n"
        "D01/15/2024\nT-1,234.56\nPElectricidad del Norte\nMRecibo enero\nLUtilities\n^\n"
        "D31/01'24\nU250.00\nPCliente Uno\n^\n"
        "!Account\nNCaja\n^\n"
        "!Type:CCard\nD2024-02-03\nT-12,50\nPLibreria\n^\n"
    ).encode()


def mt940():
    return (
        "{1:F01BANKDEFFXXXX0000000000}{2:I940BANKDEFFXXXXN}{4:\r\n"
        ":20:STMT0001\r\n"
        ":25:DE44500105175407324931EUR\r\n"
        ":28C:00001/001\r\n"
        ":60F:C240101EUR1000,00\r\n"
        ":61:2401020102D125,50NDDTNONREF//B0001\r\n"
        ":86:105?00LASTSCHRIFT?20EREF+ABC?21SVWZ+Strom Januar?32Stadtwerke\r\n"
        ":61:2401030103C2000,NTRFREF2\r\n"
        ":86:/EREF/E1//CNTP/NL32BANK0000012345/BANKNL2A/Cliente Dos///REMI/USTD//Factura 17/\r\n"
        ":62F:C240103EUR2874,50\r\n"
        "-}\r\n"
    ).encode()


def ofx_sgml():
    return (
        "OFXHEADER:100\r\nDATA:OFXSGML\r\nVERSION:102\r\nENCODING:USASCII\r\nCHARSET:1252\r\n\r\n"
        "<OFX><SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</STATUS></SONRS></SIGNONMSGSRSV1>"
        "<BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>EUR<BANKACCTFROM><BANKID>2100<ACCTID>ES9121000418450200051332"
        "</BANKACCTFROM><BANKTRANLIST>"
        "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240105<TRNAMT>-125.50<NAME>Luz &amp; Gas<MEMO>Enero</STMTTRN>"
        "<STMTTRN><TRNTYPE>CREDIT<DTPOSTED>20240110120000[+1:CET]<DTAVAIL>20240111<TRNAMT>2000,00"
        "<PAYEE><NAME>Cliente &#xE9;</PAYEE><CHECKNUM>17</STMTTRN>"
        "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\r\n"
    ).encode()


def ofx_xml():
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<?OFX OFXHEADER="200" VERSION="211"?>\n'
        "<OFX><CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CURDEF>USD</CURDEF>"
        "<CCACCTFROM><ACCTID>4111</ACCTID></CCACCTFROM><BANKTRANLIST>"
        "<STMTTRN><TRNTYPE>POS</TRNTYPE><DTPOSTED>20240201</DTPOSTED><TRNAMT>-9.99</TRNAMT>"
        "<NAME>Books</NAME><!-- note --><CURRENCY><CURSYM>EUR</CURSYM></CURRENCY></STMTTRN>"
        "</BANKTRANLIST></CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>\n"
    ).encode()


def camt(kind="053", statement="Stmt", message="BkToCstmrStmt"):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.{kind}.001.02"><{message}>'
        "<GrpHdr><MsgId>M1</MsgId></GrpHdr>"
        f"<{statement}><Id>S-2024-01</Id><Acct><Id><IBAN>ES9121000418450200051332</IBAN></Id><Ccy>EUR</Ccy></Acct>"
        '<Ntry><Amt Ccy="EUR">125.50</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts>'
        "<BookgDt><Dt>2024-01-05</Dt></BookgDt><ValDt><DtTm>2024-01-05T10:00:00</DtTm></ValDt>"
        "<BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>RDDT</Cd><SubFmlyCd>ESDD</SubFmlyCd></Fmly></Domn></BkTxCd>"
        "<NtryDtls><TxDtls><RltdPties><Cdtr><Nm>Electricidad</Nm></Cdtr></RltdPties>"
        "<RmtInf><Ustrd>Recibo enero</Ustrd><Strd><CdtrRefInf><Ref>RF18</Ref></CdtrRefInf></Strd></RmtInf>"
        "</TxDtls></NtryDtls></Ntry>"
        '<Ntry><Amt Ccy="EUR">2000</Amt><CdtDbtInd>CRDT</CdtDbtInd><RvslInd>true</RvslInd><Sts><Cd>BOOK</Cd></Sts>'
        "<ValDt><Dt>2024-01-11+01:00</Dt></ValDt><AddtlNtryInf>Transferencia</AddtlNtryInf></Ntry>"
        '<Ntry><Amt Ccy="EUR">1</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>PDNG</Sts></Ntry>'
        f"</{statement}></{message}></Document>\n"
    ).encode()


def camt_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.xml", camt())
        z.writestr("b.xml", camt("054", "Ntfctn", "BkToCstmrDbtCdtNtfctn"))
        z.writestr("readme.txt", "not a statement")
    return out.getvalue()


TABLES = {
    "semicolon_es.csv": "Cuenta;ES91 2100 0418\nFecha;Fecha valor;Concepto;Importe;Saldo\n"
    "05/01/2024;05/01/2024;Recibo luz;-1.125,50;874,50\n13/01/2024;14/01/2024;Transferencia;2.000,00;2.874,50\n",
    "debit_credit_en.csv": "Date;Description;Debit;Credit;Balance\n"
    "12/15/2018;Office supplies;33.50;;10.00\n12/16/2018;Customer payment;;1,020.00;1,030.00\n"
    "Total;;33.50;1,020.00;\n",
    "sign_column_de.csv": "Buchungstag;Valuta;Buchungstext;Betrag;Soll/Haben;Währung\n"
    "02.01.2024;03.01.2024;Miete;850,00;S;EUR\n3. Jan. 2024;2024-01-04;Gutschrift;1.200,00;H;EUR\n",
    "headerless.csv": "2024-01-05;Card shop;(12.50);USD\n2024-01-06;Refund;12.50 USD\n06 Jan 2024;Fee;-1,00 €\n",
}


EINVOICES = {
    "cii.xml": """<?xml version="1.0" encoding="UTF-8"?>
<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100"
 xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100"
 xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100">
<rsm:ExchangedDocument><ram:ID>F-1</ram:ID><ram:TypeCode>381</ram:TypeCode><ram:IssueDateTime>
<udt:DateTimeString format="102">20240315</udt:DateTimeString></ram:IssueDateTime></rsm:ExchangedDocument>
<rsm:SupplyChainTradeTransaction><ram:IncludedSupplyChainTradeLineItem><ram:SpecifiedTradeProduct><ram:Name>Papel
</ram:Name></ram:SpecifiedTradeProduct><ram:SpecifiedLineTradeDelivery><ram:BilledQuantity unitCode="C62">2
</ram:BilledQuantity></ram:SpecifiedLineTradeDelivery></ram:IncludedSupplyChainTradeLineItem>
<ram:ApplicableHeaderTradeAgreement><ram:SellerTradeParty><ram:Name>Acme S.L.</ram:Name>
<ram:SpecifiedTaxRegistration><ram:ID schemeID="VA">ESB12345678</ram:ID></ram:SpecifiedTaxRegistration>
</ram:SellerTradeParty></ram:ApplicableHeaderTradeAgreement><ram:ApplicableHeaderTradeSettlement>
<ram:InvoiceCurrencyCode>USD</ram:InvoiceCurrencyCode><ram:SpecifiedTradeSettlementHeaderMonetarySummation>
<ram:TaxBasisTotalAmount>100.00</ram:TaxBasisTotalAmount><ram:TaxTotalAmount currencyID="USD">21.00</ram:TaxTotalAmount>
<ram:GrandTotalAmount>121.00</ram:GrandTotalAmount><ram:DuePayableAmount>21.00</ram:DuePayableAmount>
</ram:SpecifiedTradeSettlementHeaderMonetarySummation></ram:ApplicableHeaderTradeSettlement>
</rsm:SupplyChainTradeTransaction></rsm:CrossIndustryInvoice>
""",
    "zugferd1.xml": """<rsm:CrossIndustryDocument xmlns:rsm="urn:ferd:CrossIndustryDocument:invoice:1p0"
 xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:12"
 xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:15"><rsm:HeaderExchangedDocument><ram:ID>42</ram:ID>
<ram:IssueDateTime><udt:DateTimeString format="102">20140131</udt:DateTimeString></ram:IssueDateTime>
</rsm:HeaderExchangedDocument><rsm:SpecifiedSupplyChainTradeTransaction><ram:ApplicableSupplyChainTradeSettlement>
<ram:SpecifiedTradeSettlementMonetarySummation><ram:TaxTotalAmount>19</ram:TaxTotalAmount>
<ram:GrandTotalAmount>119</ram:GrandTotalAmount></ram:SpecifiedTradeSettlementMonetarySummation>
</ram:ApplicableSupplyChainTradeSettlement></rsm:SpecifiedSupplyChainTradeTransaction></rsm:CrossIndustryDocument>
""",
    "ubl_credit_note.xml": """<CreditNote xmlns="urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2"
 xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"><cbc:ID>CN-1</cbc:ID>
<cbc:IssueDate>2024-05-02</cbc:IssueDate><cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
<cac:AccountingSupplierParty><cac:Party><cac:PartyName><cbc:Name>Winkel</cbc:Name></cac:PartyName>
<cac:PartyTaxScheme><cbc:CompanyID>NL 8104.33-941B01</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>
</cac:PartyTaxScheme></cac:Party></cac:AccountingSupplierParty><cac:TaxTotal><cbc:TaxAmount currencyID="EUR">2.10
</cbc:TaxAmount></cac:TaxTotal><cac:LegalMonetaryTotal><cbc:TaxInclusiveAmount>12.10</cbc:TaxInclusiveAmount>
<cbc:PayableAmount>12.10</cbc:PayableAmount></cac:LegalMonetaryTotal><cac:CreditNoteLine><cbc:CreditedQuantity
 unitCode="C62">1</cbc:CreditedQuantity><cac:Item><cbc:Name>Cable</cbc:Name></cac:Item></cac:CreditNoteLine></CreditNote>
""",
    "facturae.xsig": """<?xml version="1.0" encoding="UTF-8"?>
<fe:Facturae xmlns:fe="http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml"
 xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><FileHeader><SchemaVersion>3.2.2</SchemaVersion></FileHeader>
<Parties><SellerParty><TaxIdentification><TaxIdentificationNumber>ES12345678Z</TaxIdentificationNumber>
</TaxIdentification><Individual><Name>Ana</Name><FirstSurname>Ruiz</FirstSurname></Individual></SellerParty></Parties>
<Invoices><Invoice><InvoiceHeader><InvoiceNumber>7</InvoiceNumber><InvoiceSeriesCode>A/</InvoiceSeriesCode>
<InvoiceClass>OR</InvoiceClass></InvoiceHeader><InvoiceIssueData><IssueDate>2024-03-18</IssueDate></InvoiceIssueData>
<InvoiceTotals><TotalGrossAmountBeforeTaxes>100.00</TotalGrossAmountBeforeTaxes><TotalTaxOutputs>21.00</TotalTaxOutputs>
<TotalTaxesWithheld>15.00</TotalTaxesWithheld><InvoiceTotal>106.00</InvoiceTotal></InvoiceTotals>
<PaymentDetails><Installment><InstallmentDueDate>2024-04-17</InstallmentDueDate></Installment></PaymentDetails>
</Invoice></Invoices><ds:Signature><ds:Object/></ds:Signature></fe:Facturae>
""",
}


def main():
    formats = HERE / "statement_formats_fuzz"
    formats.mkdir(parents=True, exist_ok=True)
    for name, data in {
        "norma43.n43": norma43(),
        "qif.qif": qif(),
        "mt940.940": mt940(),
        "ofx_sgml.ofx": ofx_sgml(),
        "ofx_xml.ofx": ofx_xml(),
        "camt053.xml": camt(),
        "camt052.xml": camt("052", "Rpt", "BkToCstmrAcctRpt"),
        "camt.zip": camt_zip(),
    }.items():
        (formats / name).write_bytes(data)
    einvoices = HERE / "einvoice_fuzz"
    einvoices.mkdir(parents=True, exist_ok=True)
    for name, text in EINVOICES.items():
        (einvoices / name).write_text(text, encoding="utf-8")
    layout = HERE / "statement_layout_fuzz"
    layout.mkdir(parents=True, exist_ok=True)
    for name, text in TABLES.items():
        (layout / name).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
