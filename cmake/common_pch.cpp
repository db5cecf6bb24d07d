// The source of the shared precompiled header's target: the header is all it compiles.
