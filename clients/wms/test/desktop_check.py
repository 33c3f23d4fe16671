"""What desktop GIS clients read of the gateway, through OWSLib in WMS 1.3.0
and 1.1.1: the engine layers beneath the web layers, each layer's default
style with its legend link (fetched, and the picture decoded by GDAL),
GetLegendGraphic among the operations, and feature info of engine layers.

    python3 desktop_check.py http://127.0.0.1:PORT/wms
"""
import json
import subprocess
import sys
import tempfile
import unittest
import urllib.request
from xml.etree import ElementTree

from owslib.util import ServiceException
from owslib.wms import WebMapService

BASE = sys.argv.pop(1)
CRS = 'EPSG:32637'
ENGINE_LAYERS = ['districts', 'streets', 'buildings', 'pois']
# [layer, its parent, its title, queryable, legend height (20 a sample)]
LAYERS = [
    ('demo', None, 'The demo town', 1, 80),
    ('demo:town', 'demo', 'Город', 1, 80),
] + [('demo:town:' + e, 'demo:town', e, 1, 20) for e in ENGINE_LAYERS] + [
    ('demo:roads', 'demo', 'Roads', 1, 20),
    ('demo:plain', 'demo', 'Plain', 1, 40),
    ('demo:plain:streets', 'demo:plain', 'streets', 1, 20),
    ('demo:plain:buildings', 'demo:plain', 'buildings', 0, 20),
]
TOWN = (400000, 6200000, 401275, 6204000)
# A square window around Ленина, 5: the centre pixel of 200 x 200 is the house.
WINDOW = (400015, 6200067.5, 400115, 6200167.5)


def picture_info(data):
    """gdalinfo -json -stats of a picture."""
    with tempfile.NamedTemporaryFile(suffix='.png') as f:
        f.write(data)
        f.flush()
        return json.loads(subprocess.run(['gdalinfo', '-json', '-stats', f.name], check=True, capture_output=True).stdout)


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.services = {version: WebMapService(BASE, version=version) for version in ['1.3.0', '1.1.1']}

    def test_layers_beneath_the_web_layers(self):
        for version, wms in self.services.items():
            with self.subTest(version):
                self.assertEqual(sorted(wms.contents), sorted(name for name, *_ in LAYERS))
                for name, parent, title, queryable, _ in LAYERS:
                    layer = wms[name]
                    self.assertEqual((layer.parent.name if layer.parent else None, layer.title, layer.queryable),
                                     (parent, title, queryable), name)
                    # Each is served in every CRS of its database.
                    self.assertIn(CRS, layer.crsOptions)
                    self.assertIn('EPSG:3857', layer.crsOptions)

    def test_each_layer_has_its_own_legend(self):
        for version, wms in self.services.items():
            operation = wms.getOperationByName('GetLegendGraphic')
            self.assertEqual(operation.formatOptions, ['image/png'])
            # OWSLib reads 1.1.1's legend link alone: its format and size as
            # Python's XML parser reads them.
            legends_111 = {layer.findtext('Name'): layer.find('Style/LegendURL')
                           for layer in ElementTree.fromstring(wms.getServiceXML()).iter('Layer') if layer.findtext('Name')}
            for name, _, _, _, height in LAYERS:
                with self.subTest(version=version, layer=name):
                    styles = wms[name].styles
                    self.assertEqual(list(styles), ['default'])
                    style = styles['default']
                    if version == '1.1.1':
                        url = legends_111[name]
                        style = dict(style, legend_format=url.findtext('Format'), legend_width=url.get('width'), legend_height=url.get('height'))
                    self.assertEqual((style['legend_format'], style['legend_width'], style['legend_height']), ('image/png', '20', str(height)))
                    self.assertIn('VERSION=%s&' % version, style['legend'])
                    with urllib.request.urlopen(style['legend'], timeout=30) as answer:
                        self.assertEqual(answer.headers['Content-Type'], 'image/png')
                        info = picture_info(answer.read())
                    self.assertEqual((info['driverShortName'], info['size']), ('PNG', [20, height]))
                    # Not blank: some band has more than one value.
                    self.assertTrue(any(b['minimum'] < b['maximum'] for b in info['bands']), name)

    def test_engine_layers_are_queried_alone(self):
        wms = self.services['1.3.0']
        # Pixel (100, 100) lies on the house, (100, 135) on the street south
        # of it; the house is on a district.
        # [QUERY_LAYERS, LAYERS, pixel, the ids found, topmost first]
        cases = [
            (['demo:town'], ['demo:town'], (100, 100), ['35', '1']),
            (['demo:town:buildings'], ['demo:town'], (100, 100), ['35']),
            (['demo:town:buildings'], ['demo:town:buildings'], (100, 100), ['35']),
            (['demo:town:districts'], ['demo'], (100, 100), ['1']),
            (['demo:town:streets'], ['demo:town:streets'], (100, 100), []),
            (['demo:town:buildings', 'demo:town:districts'], ['demo:town'], (100, 100), ['35', '1']),
            (['demo:town:streets', 'demo:roads'], ['demo:town', 'demo:roads'], (100, 135), None),
            # Drawn inside a <paint> of its web layer, where the server's
            # search does not look.
            (['demo:plain:buildings'], ['demo:plain'], (100, 100), []),
        ]
        for query_layers, layers, xy, ids in cases:
            with self.subTest(query_layers=query_layers, layers=layers):
                answer = wms.getfeatureinfo(layers=layers, styles=[''] * len(layers), srs=CRS, bbox=WINDOW, size=(200, 200),
                                            format='image/png', query_layers=query_layers, xy=xy,
                                            info_format='application/json', feature_count=10)
                features = json.loads(answer.read())['features']
                if ids is None:
                    # The street: found, and nothing but streets.
                    self.assertTrue(features)
                    self.assertTrue(all(f['properties']['html'].startswith('ул. ') for f in features), features)
                else:
                    self.assertEqual([f['id'] for f in features], ids)
        # An engine layer is queried where the map shows it: not when LAYERS
        # shows another engine layer of its web layer, nor its web layer when
        # LAYERS shows one engine layer of it.
        for query_layers, layers in [(['demo:town:buildings'], ['demo:town:streets']), (['demo:town'], ['demo:town:buildings']),
                                     (['demo:town:nothing'], ['demo'])]:
            with self.subTest(refused=query_layers, layers=layers):
                try:
                    body = wms.getfeatureinfo(layers=layers, styles=[''], srs=CRS, bbox=WINDOW, size=(200, 200), format='image/png',
                                              query_layers=query_layers, xy=(100, 100), info_format='application/json').read().decode()
                except ServiceException as error:
                    body = str(error)
                self.assertIn('LayerNotDefined', body)

    def test_engine_layers_draw_alone(self):
        wms = self.services['1.3.0']

        # The whole town, where each engine layer has something to draw.
        def picture(layers):
            return wms.getmap(layers=layers, styles=[''] * len(layers), srs=CRS, bbox=TOWN, size=(128, 400), format='image/png').read()
        whole = picture(['demo:town'])
        alone = {e: picture(['demo:town:' + e]) for e in ENGINE_LAYERS}
        # Each draws something of its own; all four in order are the web layer.
        self.assertEqual(len(set(alone.values())), len(ENGINE_LAYERS))
        for engine, data in alone.items():
            with self.subTest(engine):
                self.assertTrue(any(b['minimum'] < b['maximum'] for b in picture_info(data)['bands']), engine)
        self.assertEqual(picture(['demo:town:' + e for e in ENGINE_LAYERS]), whole)
        # The streets' web layer, drawn alone, is the streets of the town.
        self.assertEqual(picture(['demo:roads']), alone['streets'])


if __name__ == '__main__':
    unittest.main(verbosity=1)
