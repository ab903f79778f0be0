// The build-time variant text of this executable.
extern "C" const char* qm_built_app_variant_text() {
#ifdef QM_VARIANT_TEXT
    return QM_VARIANT_TEXT;
#else
    return nullptr;
#endif
}
