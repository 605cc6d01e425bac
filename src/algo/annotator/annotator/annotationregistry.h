#ifndef ALGO_ANNOTATOR_ANNOTATOR_ANNOTATIONREGISTRY_H
#define ALGO_ANNOTATOR_ANNOTATOR_ANNOTATIONREGISTRY_H

// The process-wide maps from annotation key to the builder that owns it, one
// for INFO keys and one for FORMAT keys. Filled by static initialisers before
// main and only read afterwards, so lookups need no lock.

#include <map>
#include <string>

class AnnotatorBuilder;

class AnnotationRegistry {
public:
    typedef std::map<std::string, AnnotatorBuilder*> KeyMap;

    static KeyMap& infoKeys();
    static KeyMap& formatKeys();
    // The builder of a key, or null when the key is not registered.
    static AnnotatorBuilder* findInfo(const std::string& key);
    static AnnotatorBuilder* findFormat(const std::string& key);
};

// Kind 1 enters the INFO map, any other kind the FORMAT map; a key registered
// again is given to the later builder.
void registerAnnotator(const char* key, int kind, AnnotatorBuilder* builder);

#endif
