/*
 * Holds complete XML invoices as strings, most of them fixed constants and one built by a function
 * from its varying parts, for tests to hand to the invoice readers. The constants and the function
 * all start from the same XML declaration. Within each sample the sums agree, for instance 200.00
 * + 38.00 = 238.00 less 38.00 prepaid leaves 200.00 due, so changing one amount means changing
 * those derived from it. Details are placed to catch shortcuts: the UBL invoice has a foreign ID
 * before its real one and its euro tax before the dollar tax, and the UBL credit note binds its
 * namespaces to the prefixes a and b.
 */
#pragma once
// Small e-invoices of each format the program reads, written by hand for the tests: one document
// per format and version, with the details each reader must get right (namespaces and prefixes,
// a series before a number, withholding, a signature, a second currency).
#include <string>

namespace fenra::testing::einvoice_samples {

// An XML declaration is only valid as the very first characters of a document, so this goes in
// front of each root element with nothing before it, not even a blank. The samples wrap it in
// std::string because two character pointers or literals cannot be joined with +. Being constexpr,
// it is ready before the std::string constants below are built at program start. It promises
// UTF-8, and the samples contain letters such as ß, ü and í typed directly, so this header has to
// stay saved and compiled as UTF-8 or the text would contradict its declaration.
inline constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// ZUGFeRD 1.0: its own root namespace and the older versions of the UN/CEFACT libraries; no tax
// basis among the sums, so the reading takes it as the total less the tax.
inline const std::string kZugferd1 = std::string(kXmlHead) +
    R"(<rsm:CrossIndustryDocument xmlns:rsm="urn:ferd:CrossIndustryDocument:invoice:1p0"
    xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:12"
    xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:15">
  <rsm:SpecifiedExchangedDocumentContext><ram:TestIndicator><udt:Indicator>false</udt:Indicator></ram:TestIndicator></rsm:SpecifiedExchangedDocumentContext>
  <rsm:HeaderExchangedDocument><ram:ID>RE-2013/0815</ram:ID><ram:TypeCode>380</ram:TypeCode>
    <ram:IssueDateTime><udt:DateTimeString format="102">20130806</udt:DateTimeString></ram:IssueDateTime></rsm:HeaderExchangedDocument>
  <rsm:SpecifiedSupplyChainTradeTransaction>
    <ram:ApplicableSupplyChainTradeAgreement>
      <ram:SellerTradeParty><ram:Name>Lieferant
          GmbH</ram:Name>
        <ram:PostalTradeAddress><ram:PostcodeCode>80333</ram:PostcodeCode><ram:LineOne>Lieferantenstraße 20</ram:LineOne><ram:CityName>München</ram:CityName><ram:CountryID>DE</ram:CountryID></ram:PostalTradeAddress>
        <ram:SpecifiedTaxRegistration><ram:ID schemeID="FC">201/113/40209</ram:ID></ram:SpecifiedTaxRegistration>
        <ram:SpecifiedTaxRegistration><ram:ID schemeID="VA">DE123456789</ram:ID></ram:SpecifiedTaxRegistration></ram:SellerTradeParty>
      <ram:BuyerTradeParty><ram:Name>Kunden AG</ram:Name></ram:BuyerTradeParty>
    </ram:ApplicableSupplyChainTradeAgreement>
    <ram:ApplicableSupplyChainTradeSettlement><ram:InvoiceCurrencyCode>EUR</ram:InvoiceCurrencyCode>
      <ram:SpecifiedTradePaymentTerms><ram:DueDateDateTime><udt:DateTimeString format="102">20130905</udt:DateTimeString></ram:DueDateDateTime></ram:SpecifiedTradePaymentTerms>
      <ram:SpecifiedTradeSettlementMonetarySummation><ram:LineTotalAmount currencyID="EUR">100.00</ram:LineTotalAmount>
        <ram:TaxTotalAmount currencyID="EUR">19.00</ram:TaxTotalAmount><ram:GrandTotalAmount currencyID="EUR">119.00</ram:GrandTotalAmount>
        <ram:DuePayableAmount currencyID="EUR">119.00</ram:DuePayableAmount></ram:SpecifiedTradeSettlementMonetarySummation>
    </ram:ApplicableSupplyChainTradeSettlement>
    <ram:IncludedSupplyChainTradeLineItem>
      <ram:SpecifiedSupplyChainTradeAgreement><ram:NetPriceProductTradePrice><ram:ChargeAmount>10.0000</ram:ChargeAmount></ram:NetPriceProductTradePrice></ram:SpecifiedSupplyChainTradeAgreement>
      <ram:SpecifiedSupplyChainTradeDelivery><ram:BilledQuantity unitCode="C62">10</ram:BilledQuantity></ram:SpecifiedSupplyChainTradeDelivery>
      <ram:SpecifiedSupplyChainTradeSettlement><ram:SpecifiedTradeSettlementMonetarySummation><ram:LineTotalAmount>100.00</ram:LineTotalAmount></ram:SpecifiedTradeSettlementMonetarySummation></ram:SpecifiedSupplyChainTradeSettlement>
      <ram:SpecifiedTradeProduct><ram:Name>Trennblätter A4</ram:Name></ram:SpecifiedTradeProduct>
    </ram:IncludedSupplyChainTradeLineItem>
  </rsm:SpecifiedSupplyChainTradeTransaction>
</rsm:CrossIndustryDocument>)";

// A cross-industry credit note (type 381) in the current syntax, from a seller with only a tax
// number, prepaid in part.
inline const std::string kCiiCredit = std::string(kXmlHead) +
    R"(<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100"
    xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100"
    xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100">
  <rsm:ExchangedDocument><ram:ID>GS-77</ram:ID><ram:TypeCode>381</ram:TypeCode>
    <ram:IssueDateTime><udt:DateTimeString format="102">20240110</udt:DateTimeString></ram:IssueDateTime></rsm:ExchangedDocument>
  <rsm:SupplyChainTradeTransaction>
    <ram:ApplicableHeaderTradeAgreement><ram:SellerTradeParty><ram:Name>Steuer Nur GmbH</ram:Name>
      <ram:SpecifiedTaxRegistration><ram:ID schemeID="FC">201/113/40209</ram:ID></ram:SpecifiedTaxRegistration></ram:SellerTradeParty></ram:ApplicableHeaderTradeAgreement>
    <ram:ApplicableHeaderTradeSettlement><ram:InvoiceCurrencyCode>EUR</ram:InvoiceCurrencyCode>
      <ram:SpecifiedTradeSettlementHeaderMonetarySummation><ram:TaxBasisTotalAmount>200.00</ram:TaxBasisTotalAmount>
        <ram:TaxTotalAmount currencyID="EUR">38.00</ram:TaxTotalAmount><ram:GrandTotalAmount>238.00</ram:GrandTotalAmount>
        <ram:TotalPrepaidAmount>38.00</ram:TotalPrepaidAmount><ram:DuePayableAmount>200.00</ram:DuePayableAmount>
      </ram:SpecifiedTradeSettlementHeaderMonetarySummation></ram:ApplicableHeaderTradeSettlement>
  </rsm:SupplyChainTradeTransaction>
</rsm:CrossIndustryInvoice>)";

// UBL 2.1 as XRechnung writes it (default namespace on the root), in US dollars with the tax also
// stated in euro, a legal name beside a trading name, and an extension whose content is passed
// over.
inline const std::string kUblInvoice = std::string(kXmlHead) +
    R"(<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
    xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
    xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"
    xmlns:ext="urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2">
  <ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent><cbc:ID>NOT-THE-NUMBER</cbc:ID></ext:ExtensionContent></ext:UBLExtension></ext:UBLExtensions>
  <cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0</cbc:CustomizationID>
  <cbc:ID>INV-12/2024</cbc:ID><cbc:IssueDate>2024-02-29</cbc:IssueDate><cbc:DueDate>2024-03-30</cbc:DueDate>
  <cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode><cbc:DocumentCurrencyCode>usd</cbc:DocumentCurrencyCode>
  <cac:AccountingSupplierParty><cac:Party><cac:PartyName><cbc:Name>Acme Trading</cbc:Name></cac:PartyName>
    <cac:PostalAddress><cbc:StreetName>1 Main St</cbc:StreetName><cbc:CityName>Springfield</cbc:CityName><cbc:PostalZone>12345</cbc:PostalZone><cac:Country><cbc:IdentificationCode>US</cbc:IdentificationCode></cac:Country></cac:PostalAddress>
    <cac:PartyTaxScheme><cbc:CompanyID>DE 987 654 321</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>
    <cac:PartyLegalEntity><cbc:RegistrationName>Acme Trading Inc.</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>
  <cac:AccountingCustomerParty><cac:Party><cac:PartyLegalEntity><cbc:RegistrationName>Kunde &amp; Co. KG</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingCustomerParty>
  <cac:TaxTotal><cbc:TaxAmount currencyID="EUR">17.50</cbc:TaxAmount></cac:TaxTotal>
  <cac:TaxTotal><cbc:TaxAmount currencyID="USD">19.00</cbc:TaxAmount></cac:TaxTotal>
  <cac:LegalMonetaryTotal><cbc:LineExtensionAmount currencyID="USD">100.00</cbc:LineExtensionAmount>
    <cbc:TaxExclusiveAmount currencyID="USD">100.00</cbc:TaxExclusiveAmount><cbc:TaxInclusiveAmount currencyID="USD">119.00</cbc:TaxInclusiveAmount>
    <cbc:PayableAmount currencyID="USD">119.00</cbc:PayableAmount></cac:LegalMonetaryTotal>
  <cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity unitCode="HUR">4</cbc:InvoicedQuantity><cbc:LineExtensionAmount currencyID="USD">100.00</cbc:LineExtensionAmount>
    <cac:Item><cbc:Description>Consulting, March</cbc:Description></cac:Item><cac:Price><cbc:PriceAmount currencyID="USD">25.00</cbc:PriceAmount></cac:Price></cac:InvoiceLine>
</Invoice>)";

// A Peppol credit note, prefixed root, due date under the payment means.
inline const std::string kUblCreditNote = std::string(kXmlHead) +
    R"(<ubl:CreditNote xmlns:ubl="urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2"
    xmlns:a="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
    xmlns:b="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
  <b:ID>CN-5</b:ID><b:IssueDate>2024-05-02Z</b:IssueDate><b:CreditNoteTypeCode>381</b:CreditNoteTypeCode>
  <b:DocumentCurrencyCode>EUR</b:DocumentCurrencyCode>
  <a:AccountingSupplierParty><a:Party><a:PartyTaxScheme><b:CompanyID>NL810433941B01</b:CompanyID><a:TaxScheme><b:ID>VAT</b:ID></a:TaxScheme></a:PartyTaxScheme>
    <a:PartyLegalEntity><b:RegistrationName>Winkel B.V.</b:RegistrationName></a:PartyLegalEntity></a:Party></a:AccountingSupplierParty>
  <a:PaymentMeans><b:PaymentMeansCode>30</b:PaymentMeansCode><b:PaymentDueDate>2024-06-01</b:PaymentDueDate></a:PaymentMeans>
  <a:TaxTotal><b:TaxAmount currencyID="EUR">2.10</b:TaxAmount></a:TaxTotal>
  <a:LegalMonetaryTotal><b:TaxExclusiveAmount currencyID="EUR">10.00</b:TaxExclusiveAmount><b:TaxInclusiveAmount currencyID="EUR">12.10</b:TaxInclusiveAmount>
    <b:PayableAmount currencyID="EUR">12.10</b:PayableAmount></a:LegalMonetaryTotal>
  <a:CreditNoteLine><b:ID>1</b:ID><b:CreditedQuantity unitCode="C62">1</b:CreditedQuantity><b:LineExtensionAmount currencyID="EUR">10.00</b:LineExtensionAmount>
    <a:Item><b:Name>Returned cable</b:Name></a:Item><a:Price><b:PriceAmount currencyID="EUR">10.00</b:PriceAmount></a:Price></a:CreditNoteLine>
</ubl:CreditNote>)";

// Facturae: the namespace of each version, a series before the number, withholding (IRPF), and an
// enveloped signature after the invoices.
inline std::string facturae(const std::string& ns, const std::string& version, const std::string& invoice_class,
                     const std::string& sign, const std::string& extra_invoice = "") {
  // The arguments are pasted in unescaped, so each must already be valid XML text. Only the root
  // carries the fe prefix; its unprefixed children are in no namespace, whatever ns is. The sign
  // goes before the totals and line amounts: with "-" the sums read -1000.00 - 210.00 + 150.00 =
  // -1060.00, and with an empty string 1000.00 + 210.00 - 150.00 = 1060.00. Quantity stays 1.0, so
  // unit price times quantity still gives the cost. InvoiceNumber stands before InvoiceSeriesCode,
  // so document order is not the order for joining them. An extra_invoice must be a whole Invoice
  // element, as it lands beside the first one.
  return std::string(kXmlHead) + "<fe:Facturae xmlns:fe=\"" + ns +
         "\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
         "<FileHeader><SchemaVersion>" +
         version +
         "</SchemaVersion><Modality>I</Modality><InvoiceIssuerType>EM</InvoiceIssuerType>"
         "<Batch><BatchIdentifier>B1</BatchIdentifier><InvoicesCount>1</InvoicesCount>"
         "<InvoiceCurrencyCode>EUR</InvoiceCurrencyCode></Batch></FileHeader>"
         "<Parties><SellerParty><TaxIdentification><PersonTypeCode>F</PersonTypeCode><ResidenceTypeCode>R</ResidenceTypeCode>"
         "<TaxIdentificationNumber>ES12345678Z</TaxIdentificationNumber></TaxIdentification>"
         "<Individual><Name>Lucía</Name><FirstSurname>García</FirstSurname><SecondSurname>Pérez</SecondSurname>"
         "<AddressInSpain><Address>Calle Mayor 1</Address><PostCode>28013</PostCode><Town>Madrid</Town>"
         "<Province>Madrid</Province><CountryCode>ESP</CountryCode></AddressInSpain></Individual></SellerParty>"
         "<BuyerParty><TaxIdentification><PersonTypeCode>J</PersonTypeCode><ResidenceTypeCode>R</ResidenceTypeCode>"
         "<TaxIdentificationNumber>B87654321</TaxIdentificationNumber></TaxIdentification>"
         "<LegalEntity><CorporateName>Cliente Ejemplo S.L.</CorporateName></LegalEntity></BuyerParty></Parties>"
         "<Invoices><Invoice><InvoiceHeader><InvoiceNumber>0042</InvoiceNumber><InvoiceSeriesCode>2024</InvoiceSeriesCode>"
         "<InvoiceDocumentType>FC</InvoiceDocumentType><InvoiceClass>" +
         invoice_class +
         "</InvoiceClass></InvoiceHeader>"
         "<InvoiceIssueData><IssueDate>2024-03-18</IssueDate><InvoiceCurrencyCode>EUR</InvoiceCurrencyCode>"
         "<TaxCurrencyCode>EUR</TaxCurrencyCode><LanguageName>es</LanguageName></InvoiceIssueData>"
         "<InvoiceTotals><TotalGrossAmount>" +
         sign + "1000.00</TotalGrossAmount><TotalGrossAmountBeforeTaxes>" + sign +
         "1000.00</TotalGrossAmountBeforeTaxes><TotalTaxOutputs>" + sign +
         "210.00</TotalTaxOutputs><TotalTaxesWithheld>" + sign + "150.00</TotalTaxesWithheld><InvoiceTotal>" + sign +
         "1060.00</InvoiceTotal><TotalOutstandingAmount>" + sign + "1060.00</TotalOutstandingAmount><TotalExecutableAmount>" +
         sign +
         "1060.00</TotalExecutableAmount></InvoiceTotals>"
         "<Items><InvoiceLine><ItemDescription>Diseño web, marzo</ItemDescription><Quantity>1.0</Quantity>"
         "<UnitPriceWithoutTax>" +
         sign + "1000.000000</UnitPriceWithoutTax><TotalCost>" + sign + "1000.00</TotalCost><GrossAmount>" + sign +
         "1000.00</GrossAmount></InvoiceLine></Items>"
         "<PaymentDetails><Installment><InstallmentDueDate>2024-04-17</InstallmentDueDate>"
         "<InstallmentAmount>1060.00</InstallmentAmount><PaymentMeans>04</PaymentMeans></Installment></PaymentDetails>"
         "</Invoice>" +
         extra_invoice +
         "</Invoices>"
         "<ds:Signature Id=\"Signature1\"><ds:SignedInfo><ds:Reference URI=\"\"><ds:DigestValue>AAAA</ds:DigestValue>"
         "</ds:Reference></ds:SignedInfo><ds:SignatureValue>c2lnbmF0dXJl</ds:SignatureValue>"
         "<ds:Object><xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"/></ds:Object>"
         "</ds:Signature></fe:Facturae>";
}

// Meant for the ns argument of facturae(), with the matching version text passed separately:
// nothing in that function ties the two together, so a test that wants a consistent document has
// to pair them itself. XML compares namespace names character by character and does not fetch
// them, so even a changed letter case or a trailing slash would make this a different namespace
// and the root element a different element.
inline constexpr const char* kFacturae32 = "http://www.facturae.es/Facturae/2009/v3.2/Facturae";
// Differs from the 3.2 name in two places, the year segment and the version segment, so neither
// can be derived from the other by replacing the version alone. The 3.2 version text is also a
// prefix of this one: a search for "v3.2" finds both names, and telling them apart takes a
// comparison of the whole string.
inline constexpr const char* kFacturae321 = "http://www.facturae.es/Facturae/2014/v3.2.1/Facturae";
// This version breaks the pattern of the two above: another host, another path, no year, and the
// version written with underscores as 3_2_2 instead of with dots. A check for the beginning shared
// by the earlier names, or for a dotted version number, would therefore miss it, which makes it
// worth testing separately. The ending .xml is part of the name like any other characters and must
// be kept, although nothing is loaded from it.
inline constexpr const char* kFacturae322 = "http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml";

}  // namespace fenra::testing::einvoice_samples
