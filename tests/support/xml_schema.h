// Validation of an XML document against an XSD file with libxml2, for the
// tests of the board's XML outputs (JUnit, SVD).
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <memory>
#include <string>

namespace test_support {

// Empty if `doc` is valid against the schema in `xsd_path`, else libxml2's complaints.
inline std::string validate_against(xmlDoc* doc, const char* xsd_path) {
  std::string errors;
  std::unique_ptr<xmlSchemaParserCtxt, decltype(&xmlSchemaFreeParserCtxt)> parser(xmlSchemaNewParserCtxt(xsd_path),
                                                                                  xmlSchemaFreeParserCtxt);
  std::unique_ptr<xmlSchema, decltype(&xmlSchemaFree)> schema(xmlSchemaParse(parser.get()), xmlSchemaFree);
  if (!schema) return std::string("cannot read ") + xsd_path;
  std::unique_ptr<xmlSchemaValidCtxt, decltype(&xmlSchemaFreeValidCtxt)> context(xmlSchemaNewValidCtxt(schema.get()),
                                                                                  xmlSchemaFreeValidCtxt);
  xmlSchemaSetValidStructuredErrors(
      context.get(), [](void* out, xmlErrorPtr e) { *static_cast<std::string*>(out) += e->message; }, &errors);
  if (xmlSchemaValidateDoc(context.get(), doc) != 0 && errors.empty()) errors = "invalid";
  return errors;
}

}  // namespace test_support
