// The source of tv_testpch, whose precompiled header (GoogleTest and the
// common standard headers) the test programs of a TV_UNITY build share.
