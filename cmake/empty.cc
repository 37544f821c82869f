// Anchor for a library whose areas have not added sources yet.
