// The display records of the maker's products: names, the slugs under which their catalog rows may
// appear, category, description, card colour, interface artwork and collection. Plain data; the
// page joins these to catalog rows by slug (see hub-ui-model.js). The order is the order of the
// Discover and Betas grids.

const ART = 'art-20261027';
const art = (file) => `assets/betas/${file}?v=${ART}`;

const PREPARING = 'Preparing individual download';
const BEING_CHECKED = 'Individual packages are being checked before downloads are enabled.';
const LULL = { collection: 'Ostrevan Lull', collectionKey: 'ostrevan-lull' };
const VELDRA = { collection: 'VELDRA Series', collectionKey: 'veldra' };
const GRANVEK = { collection: 'GRANVEK', collectionKey: 'granvek' };

// One plugin of the GRANVEK collection offered on its own, while its download is being prepared.
function individual(record, availabilityNote = BEING_CHECKED) {
  return {
    category: 'GRANVEK COLLECTION · EFFECT',
    imageCaption: 'Native interface preview',
    ...GRANVEK,
    ...record,
    distributionRole: 'individual',
    preparationLabel: PREPARING,
    availabilityNote,
  };
}

export const betaProducts = Object.freeze(
  [
    {
      key: 'qmx7za',
      name: 'QMX7ZA',
      aliases: ['QMX7ZA'],
      category: 'VELDRA SERIES',
      description: 'Creative filtering and effects for movement, texture and sound design.',
      accent: '#c8a5ee',
      image: art('qmx7za.png'),
      imageCaption: 'Interface preview',
      ...VELDRA,
    },
    {
      key: 'morvante',
      name: 'Morvante',
      aliases: ['MORVANTE', 'Morvante'],
      category: 'GRANULAR ATMOSPHERE',
      description: 'Capture a moment, scatter it into grains, and shape a moving field of sound.',
      accent: '#a9c7ef',
      image: art('morvante-current-20261031.png'),
      imageCaption: 'Native interface',
      ...LULL,
    },
    {
      key: 'beltrison',
      name: 'Beltrison',
      aliases: ['BELTRISON', 'Beltrison'],
      category: 'HARMONIC PROCESSING',
      description: 'Shape harmonies and chord transitions with a native chord map and animated harmonic field.',
      accent: '#debda2',
      image: art('beltrison-native-021.png'),
      imageCaption: 'Native interface',
      ...LULL,
    },
    {
      key: 'ostrevan-lab',
      name: 'Ostrevan Lab',
      aliases: ['OSTREVANLAB', 'OstrevanLab', 'OSTREVAN-LAB', 'Ostrevan Lab'],
      category: 'INSTRUMENTS',
      description:
        'One expandable instrument that holds three sound engines: drums, layered textures and bass. Each instance runs the engine you choose for it.',
      accent: '#b6c5e7',
      image: art('ostrevan-lab.png'),
      imageCaption: 'Native cartridge selector',
      collection: 'Ostrevan Lab',
      collectionKey: 'labs',
    },
    {
      key: 'dunvarest',
      name: 'DUNVAREST',
      aliases: ['VELDRA', 'DUNVAREST', 'Dunvarest'],
      category: 'VELDRA SERIES',
      description:
        'Build heavy bass from vocal chops, percussion and loops using the original VELDRA synthesis and processing chain, with readable knobs, original presets and live output feedback.',
      accent: '#e7cb83',
      image: art('dunvarest.png'),
      imageCaption: 'Native interface · v0.1.4',
      ...VELDRA,
    },
    {
      key: 'kavlun',
      name: 'KAVLUN',
      aliases: ['KAVLUN', 'Kavlun'],
      category: 'VELDRA SERIES',
      description: 'Vowel filtering and editable modulation shapes for moving sounds.',
      accent: '#db5b60',
      image: art('kavlun.png'),
      imageCaption: 'Native interface preview',
      ...VELDRA,
    },
    {
      key: 'nimbergast',
      name: 'Nimbergast',
      aliases: ['NIMBERGAST', 'Nimbergast'],
      category: 'HALL + SHIMMER REVERB',
      description: 'Blend Hall and Shimmer reverbs, or feed Hall into Shimmer with Cascade routing.',
      accent: '#c7a4ed',
      image: art('nimbergast.png'),
      imageCaption: 'v0.1.1 renderer · simulated meters',
      ...LULL,
    },
    individual({
      key: 'glimmer-fox',
      name: 'Glimmer Fox',
      aliases: ['GLIMMERFOX', 'Glimmer Fox', 'GLIMMER-FOX'],
      description: 'Transistor-style compressor.',
      accent: '#ffc164',
      image: art('granvek-glimmer-fox-gui.png'),
    }),
    individual({
      key: 'rundavel',
      name: 'Rundavel',
      aliases: ['RUNDAVEL', 'Rundavel'],
      description: 'Rhythm and volume shaping.',
      accent: '#ff8c58',
      image: art('granvek-rundavel-gui.png'),
    }),
    individual({
      key: 'quilmo',
      name: 'Quilmo',
      aliases: ['QUILMO', 'Quilmo'],
      description: 'Saturation and colour.',
      accent: '#ffb16b',
      image: art('granvek-quilmo-gui.png'),
    }),
    individual(
      {
        key: 'pivot-owl',
        name: 'Pivot Owl',
        aliases: ['PIVOTOWL', 'Pivot Owl', 'PIVOT-OWL'],
        description: 'Granular pitch effect.',
        accent: '#d9a0e8',
        image: art('granvek-pivot-owl-gui.png'),
      },
      'The updated Pivot Owl release is being prepared.',
    ),
    individual({
      key: 'sorvelin',
      name: 'Sorvelin',
      aliases: ['SORVELIN', 'Sorvelin'],
      description: 'Psychedelic distortion.',
      accent: '#c5a0ea',
      image: art('granvek-sorvelin-gui.png'),
    }),
    individual({
      key: 'tumbrell',
      name: 'Tumbrell',
      aliases: ['TUMBRELL', 'Tumbrell'],
      description: 'Tape and turntable motion.',
      accent: '#8addd4',
      image: art('granvek-tumbrell-gui.png'),
    }),
    individual({
      key: 'fennimora',
      name: 'FENNImora',
      aliases: ['FENNIMORA', 'FENNImora'],
      category: 'GRANVEK COLLECTION · INSTRUMENT',
      description: 'A MIDI cowbell instrument, available as its own instrument in your DAW.',
      accent: '#ffc164',
      image: art('granvek-fennimora-gui.png'),
    }),
    individual({
      key: 'wisperon',
      name: 'Wisperon',
      aliases: ['WISPERON', 'Wisperon'],
      description: 'Sub, tape and resonant cloud.',
      accent: '#ff8b52',
      image: art('granvek-wisperon-gui.png'),
    }),
    {
      key: 'granvek',
      name: 'GRANVEK',
      aliases: ['GRANVEK', 'Granvek'],
      category: 'EXISTING SESSION COMPATIBILITY',
      description:
        'Keep GRANVEK for projects that already use the combined plugin. For new sessions, install the individual plugins above. Existing sessions do not convert automatically.',
      accent: '#d2b7e8',
      image: art('granvek.png'),
      imageCaption: 'Native collection selector',
      ...GRANVEK,
      distributionRole: 'compatibility',
    },
  ].map((record) => Object.freeze({ ...record, aliases: Object.freeze([...record.aliases]) })),
);
