# fuzz targets (filled below)
