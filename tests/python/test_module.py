import gc
import pytest

import quillmarsh


def test_doc_string_and_attribute_order():
    assert quillmarsh.__doc__ == "Quillmarsh CPU-native dynamic graph analytics bindings"
    public = [name for name in vars(quillmarsh) if not name.startswith("__")]
    expected = ["UpdateBatch", "Graph", "PageRankValidation", "IncrementalTriangleCount",
                "IncrementalBFS", "IncrementalComponents", "IncrementalKCore",
                "IncrementalPageRank", "WeightedUpdateBatch", "WeightedGraph",
                "IncrementalWeightedSSSP", "from_numpy_edges", "from_scipy_csr",
                "from_arrow_columns", "from_arrow_table"]
    # Every registered name keeps its place in the full order.
    assert public == [name for name in expected if name in public]
    assert public[:2] == ["UpdateBatch", "Graph"]


def test_classes_have_no_doc_string_of_their_own():
    assert quillmarsh.Graph.__doc__ is None
    assert quillmarsh.UpdateBatch.__doc__ is None
    assert quillmarsh.Graph.apply.__doc__.strip().startswith("apply(self: quillmarsh.Graph")


@pytest.mark.parametrize("call", [
    lambda: quillmarsh.Graph().apply(None),
    lambda: quillmarsh.Graph(3).add_edge(u=1, v=2),
    lambda: quillmarsh.Graph(-1),
    lambda: quillmarsh.Graph(2.0),
    lambda: quillmarsh.Graph(directed="yes"),
    lambda: quillmarsh.Graph(directed=[1]),
    lambda: quillmarsh.UpdateBatch().add(0, 4294967296),
    lambda: quillmarsh.UpdateBatch().add(-1, 0),
    lambda: quillmarsh.UpdateBatch().add(0.0, 1),
    lambda: quillmarsh.UpdateBatch().add(0, 1, timestamp=2**64),
    lambda: quillmarsh.Graph().neighbors(2**32),
], ids=["none-batch", "keyword-positional", "negative-vertices", "float-vertices",
        "str-directed", "list-directed", "u-too-large", "negative-id", "float-id",
        "timestamp-too-large", "query-id-too-large"])
def test_argument_conversion_rejects_with_type_error_naming_the_signature(call):
    with pytest.raises(TypeError, match="incompatible|The following argument types"):
        call()


@pytest.mark.parametrize("method, parameters", [
    (quillmarsh.Graph.add_edge, "u: typing.SupportsInt | typing.SupportsIndex, v: "),
    (quillmarsh.Graph.remove_edge, "u: typing.SupportsInt | typing.SupportsIndex, v: "),
    (quillmarsh.Graph.neighbors, "u: typing.SupportsInt | typing.SupportsIndex, /)"),
    (quillmarsh.WeightedGraph.weight, "u: typing.SupportsInt | typing.SupportsIndex, v: "),
    (quillmarsh.WeightedGraph.neighbors, "u: typing.SupportsInt | typing.SupportsIndex, /)"),
], ids=["add_edge", "remove_edge", "neighbors", "weight", "weighted-neighbors"])
def test_positional_parameters_are_named_in_signatures(method, parameters):
    """help() and TypeError messages show the parameters' names, still
    positional-only."""
    signature = method.__doc__.splitlines()[0]
    assert parameters in signature and signature.count(", /)") == 1
    assert "arg0" not in signature


def test_lists_are_fresh_copies():
    graph = quillmarsh.Graph(3)
    graph.add_edge(0, 1)
    row = graph.neighbors(0)
    graph.add_edge(0, 2)
    row.append(99)
    assert graph.neighbors(0) == [1, 2]
    assert row == [1, 99]


def test_graph_survives_collection_of_temporary_batches():
    graph = quillmarsh.Graph()
    for i in range(50):
        batch = quillmarsh.UpdateBatch()
        batch.add(i, i + 1)
        graph.apply(batch)
        del batch
        gc.collect()
    assert graph.neighbors(25) == [24, 26]
