// libxml2, loaded into the process when an HTML part is first rendered as
// text (dlopen): it brings ICU, whose relocations would otherwise be paid by
// every run of a program that links the store, also one that never meets an
// HTML part. text.cpp calls the few functions it needs by their own names,
// which this header makes calls through the table of the loaded library,
// after LoadLibxml.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

namespace mimeburst {
namespace text {

#define MIME_XML_FUNCTIONS(X)  \
  X(xmlInitParser)             \
  X(xmlSetGenericErrorFunc)    \
  X(xmlSetStructuredErrorFunc) \
  X(htmlReadMemory)            \
  X(xmlDocGetRootElement)      \
  X(xmlFreeDoc)

struct Libxml {
#define MIME_XML_POINTER(name) decltype(&::name) name##_ = nullptr;
  MIME_XML_FUNCTIONS(MIME_XML_POINTER)
#undef MIME_XML_POINTER
};

// The table of the loaded library (all null before a load succeeded).
extern Libxml gLibxml;

// Loads libxml2 once for the process and initialises its parser (several
// threads may ask at once): true when it is loaded. When it cannot be, one
// line says why, once; HTML parts are then not rendered.
bool LoadLibxml() noexcept;

}  // namespace text
}  // namespace mimeburst

#define xmlInitParser (::mimeburst::text::gLibxml.xmlInitParser_)
#define xmlSetGenericErrorFunc (::mimeburst::text::gLibxml.xmlSetGenericErrorFunc_)
#define xmlSetStructuredErrorFunc (::mimeburst::text::gLibxml.xmlSetStructuredErrorFunc_)
#define htmlReadMemory (::mimeburst::text::gLibxml.htmlReadMemory_)
#define xmlDocGetRootElement (::mimeburst::text::gLibxml.xmlDocGetRootElement_)
#define xmlFreeDoc (::mimeburst::text::gLibxml.xmlFreeDoc_)
