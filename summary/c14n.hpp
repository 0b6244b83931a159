#pragma once

// Canonical XML 1.0 (inclusive, without comments), written from the text of
// a document already known to be well formed: what XML-DSig digests and signs
// with the C14N algorithm "http://www.w3.org/TR/2001/REC-xml-c14n-20010315".
//
// The element that starts at a given offset is rendered with everything it
// holds up to its end tag: references replaced (the five predefined entities
// and character references), line ends as LF, attribute values normalised as
// an XML processor without a DTD does (a literal tab, CR or LF is a blank),
// empty-element tags as start and end tag, CDATA sections as escaped text,
// comments dropped, processing instructions kept. The namespace declarations
// in scope from its ancestors are rendered on it, as are their xml:*
// attributes; below it a declaration appears only where it changes what the
// parent had. Namespace declarations come first (the default one first, then
// by prefix), then the attributes ordered by namespace URI and local name.
//
// The text must be UTF-8. An entity other than the five predefined ones
// (only a document type declaration could define it) is refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kqz::summary {

// An attribute of an ancestor (xmlns, xmlns:p or xml:*), with its value as
// the parser delivers it (references replaced).
struct AtributoHerdado {
    std::string nome;
    std::string valor;
};

// Appends the canonical form of the element whose "<" is at `inicio` to
// `saida`. `ancestrais` are the attributes of its ancestors, from the root
// down (a nearer one wins). False, with the reason in `erro`, for a text this
// does not take or that ends before the element does.
bool Canonizar(std::string_view texto, std::size_t inicio, const std::vector<AtributoHerdado>& ancestrais,
               std::string& saida, std::string& erro);

}  // namespace kqz::summary
