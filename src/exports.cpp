// Anchor of the shared library; the exported functions live in the area libraries linked whole.
