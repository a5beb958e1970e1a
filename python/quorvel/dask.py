"""quorvel on a Dask cluster (placeholder until the distributed functions land)."""
