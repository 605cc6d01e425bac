/*
 * Keeps two key-to-builder maps, each created on first use, so that registration works at any
 * point of static initialisation. Registration writes through the same accessors that the lookups
 * read.
 */
#include "algo/annotator/annotator/annotationregistry.h"

// Function-local maps: registrations run from static initialisers of other
// units, whose order against this unit's is unspecified.
AnnotationRegistry::KeyMap& AnnotationRegistry::infoKeys()
{
    static KeyMap keys;
    return keys;
}

AnnotationRegistry::KeyMap& AnnotationRegistry::formatKeys()
{
    static KeyMap keys;
    return keys;
}

static AnnotatorBuilder* find(const AnnotationRegistry::KeyMap& keys, const std::string& key)
{
    // Uses find() because operator[] would insert a null entry for an unknown key, turning a
    // lookup into a write on the shared map.
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : it->second;
}

AnnotatorBuilder* AnnotationRegistry::findInfo(const std::string& key)
{
    return find(infoKeys(), key);
}

AnnotatorBuilder* AnnotationRegistry::findFormat(const std::string& key)
{
    return find(formatKeys(), key);
}

void registerAnnotator(const char* key, int kind, AnnotatorBuilder* builder)
{
    AnnotationRegistry::KeyMap& keys = kind == 1 ? AnnotationRegistry::infoKeys() : AnnotationRegistry::formatKeys();
    keys[key] = builder;
}
