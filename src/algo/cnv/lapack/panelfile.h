#ifndef ALGO_CNV_LAPACK_PANELFILE_H
#define ALGO_CNV_LAPACK_PANELFILE_H

// The panel-of-normals HDF5 file, inside the module tv_cnv.so (the only
// code that sees HDF5's headers): every matrix and list of a panel in
// datasets laid out as tables whose second dimension runs over targets.

#include <string>

class PanelOfNormals;

// Writes the panel at `path` (replacing a file there).
void savePanelFile(const PanelOfNormals& panel, const std::string& path);
// Reads the panel at `path`; every shape is checked against the lists it
// goes with before anything is read into a matrix.
void loadPanelFile(PanelOfNormals& panel, const std::string& path);

#endif
