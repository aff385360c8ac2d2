/*
 * Turns the map titles, version strings and lobby data found in replays into canonical values. A
 * title passes through repair_text, which undoes UTF-8 that was read as Latin-1, and then through
 * map_match_key, which folds it to lower-case letters and digits without accents or spacing. That
 * key is looked up exactly in the battleground and ARAM tables, or scanned for ARAM and brawl
 * fragments; canonical_map_name chains these steps and retries after stripping a leading article.
 * The indexes are built once as statics over constexpr tables, so the returned views point into
 * static storage.
 */
#include "model.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "unicode.h"

namespace tarvex::model {

namespace {

// The game's localized names, matched only through their match keys.
constexpr std::string_view kBrawlKeys[] = {
    "brawl",
    "escapefrombraxis",
    "deadmansstand",
    "trialgrounds",
    "pullparty",
    "blackheartsrevenge",
    "ghostprotocol",
    "checkpointhanamura",
    "payloadpush",
    "bashemsmashem",
    "mineralmadness",
    "magewars",
    "azmodunk",
    "rocketracing",
    "bootycoffers",
    "dodgeball",
    "punisherarena",
    "потасовка",
    "притягательныеличности",
    "побегсбраксиса",
    "рубежмертвеца",
    "испытательныйполигон",
    "испытательныиполигон",
    "местьчерносерда",
    "протоколпризрак",
    "контрольнаяточкаханамура",
    "puntodecontrolhanamura",
    "empujedecarga",
    "empujondecarga",
    "fiestaenlapiscina",
    "fiestadeganchos",
    "escapedebraxis",
    "huidadebraxis",
    "resistenciadelmuerto",
    "lavenganzadealmanegra",
    "protocolofantasma"};

// is_aram_map searches for these as substrings inside a match key, so each entry must already be
// in map_match_key form: lower case, accents folded, no spaces or punctuation. fold leaves й
// alone, so a title spelled with й keeps it in its key, and the entries list both the й and the и
// spelling.
constexpr std::string_view kAramFragments[] = {
    // Lost Cavern
    "lostcavern",
    "cavernaperdida",
    "cavernaperduta",
    "затеряннаяпещера",
    "затерянныигрот",
    "затерянныйгрот",
    "verlorenehohle",
    "verlorenehoehle",
    "vergessenehohle",
    "vergessenehoehle",
    "caverneperdue",
    "grotteperdue",
    "caveauperdu",
    "zaginionapieczara",
    "zaginionajaskinia",
    "zagubionapieczara",
    "zagubionajaskinia",
    "失落洞窟",
    "失落洞穴",
    "길잃은동굴",
    // Industrial District
    "industrialdistrict",
    "distritoindustrial",
    "distrettoindustriale",
    "промышленныираион",
    "промышленныйрайон",
    "промзона",
    "industriegebiet",
    "industriebezirk",
    "quartierindustriel",
    "districtindustriel",
    "dzielnicaprzemyslowa",
    "工业园区",
    "工业区",
    "工業園區",
    "工業區",
    "산업지구",
    // Silver City
    "silvercity",
    "ciudadargenta",
    "ciudadplateada",
    "ciudaddeplata",
    "cidadeprateada",
    "cittadargento",
    "серебряныигород",
    "серебряныйгород",
    "silbernestadt",
    "silberstadt",
    "citedargent",
    "srebrnemiasto",
    "白银城",
    "白銀城",
    "银城",
    "銀城",
    "실버시티",
    "은빛도시",
    // Braxis Outpost
    "braxisoutpost",
    "puestodeavanzadadebraxis",
    "puestoavanzadodebraxis",
    "avanzadadebraxis",
    "postoavancadodebraxis",
    "avampostodibraxis",
    "аванпостнабраксисе",
    "форпостнабраксисе",
    "aussenpostenbraxis",
    "braxisaussenposten",
    "avantpostedebraxis",
    "posteruneknabraxis",
    "posterunekbraxis",
    "布莱克西斯前哨",
    "布萊西斯前哨",
    "布萊克西斯前哨",
    "布拉克西斯前哨站",
    "브락시스전초기지",
};

// These are exact keys for aram_map_canonical, built into aram_index. Forms that keep a leading
// article, such as "lecaveauperdu", match directly; canonical_map_name also retries without the
// article.
constexpr MapKey kAramKeys[] = {
    {"lostcavern", "Lost Cavern"},
    {"caveauperdu", "Lost Cavern"},
    {"grotteperdue", "Lost Cavern"},
    {"失落洞穴", "Lost Cavern"},
    {"失落洞窟", "Lost Cavern"},
    {"caverneperdue", "Lost Cavern"},
    {"lecaveauperdu", "Lost Cavern"},
    {"cavernaperdida", "Lost Cavern"},
    {"cavernaperduta", "Lost Cavern"},
    {"lagrotteperdue", "Lost Cavern"},
    {"verlorenehohle", "Lost Cavern"},
    {"lacaverneperdue", "Lost Cavern"},
    {"vergessenehohle", "Lost Cavern"},
    {"verlorenehoehle", "Lost Cavern"},
    {"길잃은동굴", "Lost Cavern"},
    {"vergessenehoehle", "Lost Cavern"},
    {"zaginionajaskinia", "Lost Cavern"},
    {"zaginionapieczara", "Lost Cavern"},
    {"zagubionajaskinia", "Lost Cavern"},
    {"zagubionapieczara", "Lost Cavern"},
    {"затерянныигрот", "Lost Cavern"},
    {"затерянныйгрот", "Lost Cavern"},
    {"затеряннаяпещера", "Lost Cavern"},
    {"工业区", "Industrial District"},
    {"工業區", "Industrial District"},
    {"工业园区", "Industrial District"},
    {"工業園區", "Industrial District"},
    {"산업지구", "Industrial District"},
    {"industriebezirk", "Industrial District"},
    {"industriegebiet", "Industrial District"},
    {"промзона", "Industrial District"},
    {"districtindustriel", "Industrial District"},
    {"distritoindustrial", "Industrial District"},
    {"industrialdistrict", "Industrial District"},
    {"quartierindustriel", "Industrial District"},
    {"distrettoindustriale", "Industrial District"},
    {"dzielnicaprzemyslowa", "Industrial District"},
    {"ledistrictindustriel", "Industrial District"},
    {"lequartierindustriel", "Industrial District"},
    {"промышленныираион", "Industrial District"},
    {"промышленныйрайон", "Industrial District"},
    {"銀城", "Silver City"},
    {"银城", "Silver City"},
    {"白銀城", "Silver City"},
    {"白银城", "Silver City"},
    {"silvercity", "Silver City"},
    {"citedargent", "Silver City"},
    {"silberstadt", "Silver City"},
    {"실버시티", "Silver City"},
    {"은빛도시", "Silver City"},
    {"cittadargento", "Silver City"},
    {"ciudadargenta", "Silver City"},
    {"ciudaddeplata", "Silver City"},
    {"lacitedargent", "Silver City"},
    {"silbernestadt", "Silver City"},
    {"srebrnemiasto", "Silver City"},
    {"cidadeprateada", "Silver City"},
    {"ciudadplateada", "Silver City"},
    {"серебряныигород", "Silver City"},
    {"серебряныйгород", "Silver City"},
    {"braxisoutpost", "Braxis Outpost"},
    {"avanzadadebraxis", "Braxis Outpost"},
    {"posterunekbraxis", "Braxis Outpost"},
    {"avampostodibraxis", "Braxis Outpost"},
    {"aussenpostenbraxis", "Braxis Outpost"},
    {"avantpostedebraxis", "Braxis Outpost"},
    {"braxisaussenposten", "Braxis Outpost"},
    {"posteruneknabraxis", "Braxis Outpost"},
    {"布萊西斯前哨", "Braxis Outpost"},
    {"lavantpostedebraxis", "Braxis Outpost"},
    {"postoavancadodebraxis", "Braxis Outpost"},
    {"布莱克西斯前哨", "Braxis Outpost"},
    {"布萊克西斯前哨", "Braxis Outpost"},
    {"布萊西斯前哨站", "Braxis Outpost"},
    {"puestoavanzadodebraxis", "Braxis Outpost"},
    {"puestodeavanzadadebraxis", "Braxis Outpost"},
    {"布拉克西斯前哨站", "Braxis Outpost"},
    {"布莱克西斯前哨站", "Braxis Outpost"},
    {"布萊克西斯前哨站", "Braxis Outpost"},
    {"브락시스전초기지", "Braxis Outpost"},
    {"форпостнабраксисе", "Braxis Outpost"},
    {"аванпостнабраксисе", "Braxis Outpost"},
};

// These are exact keys for battleground_canonical. Lookup uses the whole key, never a substring,
// so a title with extra words, such as a suffix in parentheses, finds no entry here.
constexpr MapKey kBattlegroundKeys[] = {
    {"alteracpass", "Alterac Pass"},
    {"pasodealterac", "Alterac Pass"},
    {"passedalterac", "Alterac Pass"},
    {"passodalterac", "Alterac Pass"},
    {"canondealterac", "Alterac Pass"},
    {"passodealterac", "Alterac Pass"},
    {"passodialterac", "Alterac Pass"},
    {"lapassedalterac", "Alterac Pass"},
    {"przeleczalterac", "Alterac Pass"},
    {"przeleczalterak", "Alterac Pass"},
    {"알터랙고개", "Alterac Pass"},
    {"gargantadealterac", "Alterac Pass"},
    {"奥特兰克战道", "Alterac Pass"},
    {"奧特蘭克隘口", "Alterac Pass"},
    {"desfiladeirodealterac", "Alterac Pass"},
    {"альтеракскииперевал", "Alterac Pass"},
    {"альтеракскийперевал", "Alterac Pass"},
    {"永恆戰場", "Battlefield of Eternity"},
    {"永恒战场", "Battlefield of Eternity"},
    {"campidelleternita", "Battlefield of Eternity"},
    {"champsdeleternite", "Battlefield of Eternity"},
    {"영원의전쟁터", "Battlefield of Eternity"},
    {"camposdelaeternidad", "Battlefield of Eternity"},
    {"leschampsdeleternite", "Battlefield of Eternity"},
    {"battlefieldofeternity", "Battlefield of Eternity"},
    {"polebitewnewiecznosci", "Battlefield of Eternity"},
    {"campidibattagliaeterni", "Battlefield of Eternity"},
    {"вечнаябитва", "Battlefield of Eternity"},
    {"schlachtfeldderewigkeit", "Battlefield of Eternity"},
    {"campodebatalhadaeternidade", "Battlefield of Eternity"},
    {"campodebatalladelaeternidad", "Battlefield of Eternity"},
    {"camposdebatalhadaeternidade", "Battlefield of Eternity"},
    {"camposdebatalladelaeternidad", "Battlefield of Eternity"},
    {"ghostship", "Blackheart's Bay"},
    {"黑心湾", "Blackheart's Bay"},
    {"黑心灣", "Blackheart's Bay"},
    {"baiadicuornero", "Blackheart's Bay"},
    {"blackheartsbay", "Blackheart's Bay"},
    {"baiedecoeurnoir", "Blackheart's Bay"},
    {"bahiadealmanegra", "Blackheart's Bay"},
    {"schwarzherzbucht", "Blackheart's Bay"},
    {"labaiedecoeurnoir", "Blackheart's Bay"},
    {"baiadocoracaonegro", "Blackheart's Bay"},
    {"블랙하트항만", "Blackheart's Bay"},
    {"zatokaczarnosercego", "Blackheart's Bay"},
    {"bahiadelcorazonnegro", "Blackheart's Bay"},
    {"бухтачерносерда", "Blackheart's Bay"},
    {"braxisholdout", "Braxis Holdout"},
    {"bastiondebraxis", "Braxis Holdout"},
    {"endstationbraxis", "Braxis Holdout"},
    {"placowkanabraxis", "Braxis Holdout"},
    {"warownianabraxis", "Braxis Holdout"},
    {"fortalezadebraxis", "Braxis Holdout"},
    {"브락시스항전", "Braxis Holdout"},
    {"laboratoiredebraxis", "Braxis Holdout"},
    {"laboratoriodibraxis", "Braxis Holdout"},
    {"resistenciadebraxis", "Braxis Holdout"},
    {"resistenciaembraxis", "Braxis Holdout"},
    {"resistenciaenbraxis", "Braxis Holdout"},
    {"distaccamentodibraxis", "Braxis Holdout"},
    {"lelaboratoiredebraxis", "Braxis Holdout"},
    {"布莱克西斯禁区", "Braxis Holdout"},
    {"布萊西斯實驗所", "Braxis Holdout"},
    {"布萊克西斯實驗所", "Braxis Holdout"},
    {"боинянабраксисе", "Braxis Holdout"},
    {"бойнянабраксисе", "Braxis Holdout"},
    {"valmaudit", "Cursed Hollow"},
    {"诅咒谷", "Cursed Hollow"},
    {"levalmaudit", "Cursed Hollow"},
    {"cursedhollow", "Cursed Hollow"},
    {"vallemaldito", "Cursed Hollow"},
    {"詛咒谷地", "Cursed Hollow"},
    {"cuencamaldita", "Cursed Hollow"},
    {"concamaledetta", "Cursed Hollow"},
    {"vallemaledetta", "Cursed Hollow"},
    {"verfluchtestal", "Cursed Hollow"},
    {"clareiramaldita", "Cursed Hollow"},
    {"hondonadamaldita", "Cursed Hollow"},
    {"przekletakotlina", "Cursed Hollow"},
    {"저주받은골짜기", "Cursed Hollow"},
    {"проклятаялощина", "Cursed Hollow"},
    {"巨龍郡", "Dragon Shire"},
    {"巨龙镇", "Dragon Shire"},
    {"dragonshire", "Dragon Shire"},
    {"smoczewlosci", "Dragon Shire"},
    {"용의둥지", "Dragon Shire"},
    {"comtedudragon", "Dragon Shire"},
    {"drachengarten", "Dragon Shire"},
    {"conteadeldrago", "Dragon Shire"},
    {"drachengaerten", "Dragon Shire"},
    {"condadododragao", "Dragon Shire"},
    {"lecomtedudragon", "Dragon Shire"},
    {"comarcadeldragon", "Dragon Shire"},
    {"condadodeldragon", "Dragon Shire"},
    {"дракониикраи", "Dragon Shire"},
    {"драконийкрай", "Dragon Shire"},
    {"恐魔园", "Garden of Terror"},
    {"ogrodgrozy", "Garden of Terror"},
    {"恐怖花園", "Garden of Terror"},
    {"gardenofterror", "Garden of Terror"},
    {"jardimdoterror", "Garden of Terror"},
    {"gartenderangste", "Garden of Terror"},
    {"jardindelterror", "Garden of Terror"},
    {"jardindeterreur", "Garden of Terror"},
    {"공포의정원", "Garden of Terror"},
    {"gartenderaengste", "Garden of Terror"},
    {"jardinsdeterreur", "Garden of Terror"},
    {"lejardindeterreur", "Garden of Terror"},
    {"giardinodelterrore", "Garden of Terror"},
    {"садужасов", "Garden of Terror"},
    {"lesjardinsdeterreur", "Garden of Terror"},
    {"花村", "Hanamura Temple"},
    {"hanamura", "Hanamura Temple"},
    {"花村寺", "Hanamura Temple"},
    {"花村神殿", "Hanamura Temple"},
    {"하나무라", "Hanamura Temple"},
    {"overwatchdata", "Hanamura Temple"},
    {"hanamuratemple", "Hanamura Temple"},
    {"templedhanamura", "Hanamura Temple"},
    {"tempiodihanamura", "Hanamura Temple"},
    {"templedehanamura", "Hanamura Temple"},
    {"templodehanamura", "Hanamura Temple"},
    {"ханамура", "Hanamura Temple"},
    {"letempledhanamura", "Hanamura Temple"},
    {"swiatyniahanamura", "Hanamura Temple"},
    {"swiatyniahanamury", "Hanamura Temple"},
    {"tempelvonhanamura", "Hanamura Temple"},
    {"letempledehanamura", "Hanamura Temple"},
    {"하나무라사원", "Hanamura Temple"},
    {"swiatyniawhanamurze", "Hanamura Temple"},
    {"храмханамуры", "Hanamura Temple"},
    {"goldmine", "Haunted Mines"},
    {"鬼灵矿", "Haunted Mines"},
    {"minehantee", "Haunted Mines"},
    {"geisterminen", "Haunted Mines"},
    {"hauntedmines", "Haunted Mines"},
    {"laminehantee", "Haunted Mines"},
    {"mineshantees", "Haunted Mines"},
    {"亡骸礦坑", "Haunted Mines"},
    {"minaassombrada", "Haunted Mines"},
    {"lesmineshantees", "Haunted Mines"},
    {"minasembrujadas", "Haunted Mines"},
    {"minasencantadas", "Haunted Mines"},
    {"죽음의광산", "Haunted Mines"},
    {"minasassombradas", "Haunted Mines"},
    {"miniereinfestate", "Haunted Mines"},
    {"nawiedzonekopalnie", "Haunted Mines"},
    {"призрачныекопи", "Haunted Mines"},
    {"shrines", "Infernal Shrines"},
    {"炼狱圣坛", "Infernal Shrines"},
    {"煉獄聖壇", "Infernal Shrines"},
    {"hollenschreine", "Infernal Shrines"},
    {"altariinfernali", "Infernal Shrines"},
    {"hoellenschreine", "Infernal Shrines"},
    {"infernalshrines", "Infernal Shrines"},
    {"불지옥신단", "Infernal Shrines"},
    {"piekielnekapliczki", "Infernal Shrines"},
    {"sagrariosinfernales", "Infernal Shrines"},
    {"santuariosinfernais", "Infernal Shrines"},
    {"sanctuairesinfernaux", "Infernal Shrines"},
    {"santuariosinfernales", "Infernal Shrines"},
    {"lessanctuairesinfernaux", "Infernal Shrines"},
    {"оскверненныесвятилища", "Infernal Shrines"},
    {"skytemple", "Sky Temple"},
    {"天空殿", "Sky Temple"},
    {"controlpoint", "Sky Temple"},
    {"天空神殿", "Sky Temple"},
    {"하늘사원", "Sky Temple"},
    {"tempioceleste", "Sky Temple"},
    {"templeceleste", "Sky Temple"},
    {"temploceleste", "Sky Temple"},
    {"letempleceleste", "Sky Temple"},
    {"tempeldeshimmels", "Sky Temple"},
    {"podniebnaswiatynia", "Sky Temple"},
    {"небесныихрам", "Sky Temple"},
    {"небесныйхрам", "Sky Temple"},
    {"crypts", "Tomb of the Spider Queen"},
    {"蛛后墓", "Tomb of the Spider Queen"},
    {"蛛后之墓", "Tomb of the Spider Queen"},
    {"tumbadaaranharainha", "Tomb of the Spider Queen"},
    {"tumbadarainhaaranha", "Tomb of the Spider Queen"},
    {"tumbadelareinaarana", "Tomb of the Spider Queen"},
    {"tombofthespiderqueen", "Tomb of the Spider Queen"},
    {"tombadellareginaragno", "Tomb of the Spider Queen"},
    {"거미여왕의무덤", "Tomb of the Spider Queen"},
    {"tombedelareinearaignee", "Tomb of the Spider Queen"},
    {"latombedelareinearaignee", "Tomb of the Spider Queen"},
    {"grobowiecpajeczejkrolowej", "Tomb of the Spider Queen"},
    {"grabkammerderspinnenkonigin", "Tomb of the Spider Queen"},
    {"grabkammerderspinnenkoenigin", "Tomb of the Spider Queen"},
    {"гробницакоролевыпауков", "Tomb of the Spider Queen"},
    {"末日塔", "Towers of Doom"},
    {"towersofdoom", "Towers of Doom"},
    {"wiezezaglady", "Towers of Doom"},
    {"厄運之塔", "Towers of Doom"},
    {"파멸의탑", "Towers of Doom"},
    {"toursdudestin", "Towers of Doom"},
    {"turmedesunheils", "Towers of Doom"},
    {"lestoursdudestin", "Towers of Doom"},
    {"torresdaperdicao", "Towers of Doom"},
    {"torridellarovina", "Towers of Doom"},
    {"tuermedesunheils", "Towers of Doom"},
    {"torresdefatalidad", "Towers of Doom"},
    {"башнирока", "Towers of Doom"},
    {"torresdelaperdicion", "Towers of Doom"},
    {"volskaya", "Volskaya Foundry"},
    {"poligonvolskiej", "Volskaya Foundry"},
    {"volskayafoundry", "Volskaya Foundry"},
    {"fonderiavolskaya", "Volskaya Foundry"},
    {"fonderievolskaya", "Volskaya Foundry"},
    {"fundicaovolskaya", "Volskaya Foundry"},
    {"odlewniavolskaya", "Volskaya Foundry"},
    {"volskayafertigung", "Volskaya Foundry"},
    {"industriasvolskaya", "Volskaya Foundry"},
    {"lafonderievolskaya", "Volskaya Foundry"},
    {"volskayaindustries", "Volskaya Foundry"},
    {"볼스카야공장", "Volskaya Foundry"},
    {"fundiciondevolskaya", "Volskaya Foundry"},
    {"伏斯凱亞鑄造廠", "Volskaya Foundry"},
    {"沃斯卡亞鑄造廠", "Volskaya Foundry"},
    {"沃斯卡娅铸造厂", "Volskaya Foundry"},
    {"usinedevolskayaindustries", "Volskaya Foundry"},
    {"zakladyvolskayaindustries", "Volskaya Foundry"},
    {"fonderiavolskayaindustries", "Volskaya Foundry"},
    {"fonderievolskayaindustries", "Volskaya Foundry"},
    {"fundicaovolskayaindustries", "Volskaya Foundry"},
    {"lusinedevolskayaindustries", "Volskaya Foundry"},
    {"odlewniavolskayaindustries", "Volskaya Foundry"},
    {"заводвольскои", "Volskaya Foundry"},
    {"заводвольской", "Volskaya Foundry"},
    {"lafonderievolskayaindustries", "Volskaya Foundry"},
    {"fundiciondeindustriasvolskaya", "Volskaya Foundry"},
    {"crucenuclear", "Warhead Junction"},
    {"核武戰地", "Warhead Junction"},
    {"juncaodaogiva", "Warhead Junction"},
    {"juncaodeogivas", "Warhead Junction"},
    {"estacionnuclear", "Warhead Junction"},
    {"menacenucleaire", "Warhead Junction"},
    {"stazioneatomica", "Warhead Junction"},
    {"warheadjunction", "Warhead Junction"},
    {"弹头枢纽站", "Warhead Junction"},
    {"crocevianucleare", "Warhead Junction"},
    {"poligonnuklearny", "Warhead Junction"},
    {"lamenacenucleaire", "Warhead Junction"},
    {"핵탄두격전지", "Warhead Junction"},
    {"sprengkopfmanufaktur", "Warhead Junction"},
    {"ядерныиполигон", "Warhead Junction"},
    {"ядерныйполигон", "Warhead Junction"},
};

// Pairs score names with award titles. award_name scans this list linearly for an exact,
// case-sensitive match. Two score spellings lead to "Cannoneer", so titles are not unique.
constexpr std::pair<std::string_view, std::string_view> kAwards[] = {
    {"EndOfGameAwardMVPBoolean", "MVP"},
    {"EndOfGameAwardHatTrickBoolean", "Hat Trick"},
    {"EndOfGameAwardMostKillsBoolean", "Finisher"},
    {"EndOfGameAwardMostRootsBoolean", "Rooter"},
    {"EndOfGameAwardMostStunsBoolean", "Stunner"},
    {"EndOfGameAwardZeroDeathsBoolean", "Sole Survivor"},
    {"EndOfGameAwardMostEscapesBoolean", "Escape Artist"},
    {"EndOfGameAwardMostHealingBoolean", "Main Healer"},
    {"EndOfGameAwardClutchHealerBoolean", "Clutch Healer"},
    {"EndOfGameAwardMostAltarDamageDone", "Cannoneer"},
    {"EndOfGameAwardMostSilencesBoolean", "Silencer"},
    {"EndOfGameAwardMostCoinsPaidBoolean", "Moneybags"},
    {"EndOfGameAwardMostProtectionBoolean", "Protector"},
    {"EndOfGameAwardMostDamageTakenBoolean", "Bulwark"},
    {"EndOfGameAwardMostTimePushingBoolean", "Pusher"},
    {"EndOfGameAwardMostGemsTurnedInBoolean", "Jeweler"},
    {"EndOfGameAwardMostTimeInTempleBoolean", "Temple Master"},
    {"EndOfGameAwardHighestKillStreakBoolean", "Dominator"},
    {"EndOfGameAward0OutnumberedDeathsBoolean", "Team Player"},
    {"EndOfGameAwardMostDamageToPlantsBoolean", "Garden Terror"},
    {"EndOfGameAwardMostHeroDamageDoneBoolean", "Painbringer"},
    {"EndOfGameAwardMostImmortalDamageBoolean", "Immortal Slayer"},
    {"EndOfGameAwardMostNukeDamageDoneBoolean", "Da Bomb"},
    {"EndOfGameAwardMostXPContributionBoolean", "Experienced"},
    {"EndOfGameAwardMostAltarDamageDoneBoolean", "Cannoneer"},
    {"EndOfGameAwardMostCurseDamageDoneBoolean", "Master of the Curse"},
    {"EndOfGameAwardMostDamageToMinionsBoolean", "Guardian Slayer"},
    {"EndOfGameAwardMostSiegeDamageDoneBoolean", "Siege Master"},
    {"EndOfGameAwardMostSkullsCollectedBoolean", "Skull Collector"},
    {"EndOfGameAwardMostDamageDoneToZergBoolean", "Zerg Crusher"},
    {"EndOfGameAwardMostDaredevilEscapesBoolean", "Daredevil"},
    {"EndOfGameAwardMostMercCampsCapturedBoolean", "Headhunter"},
    {"EndOfGameAwardMostVengeancesPerformedBoolean", "Avenger"},
    {"EndOfGameAwardMostTeamfightDamageTakenBoolean", "Guardian"},
    {"EndOfGameAwardMostTeamfightHealingDoneBoolean", "Combat Medic"},
    {"EndOfGameAwardMostDragonShrinesCapturedBoolean", "Shriner"},
    {"EndOfGameAwardMostTeamfightHeroDamageDoneBoolean", "Scrapper"},
};

// These are tried in this order against the lower-cased title. Each ends in a space or an
// apostrophe, so only a whole leading word is cut. The apostrophe forms cover both the ASCII quote
// and the typographic one.
constexpr std::string_view kArticles[] = {"les ", "las ", "los ", "gli ", "der ", "die ", "das ",
                                          "the ", "le ",  "la ",  "el ",  "il ",  "lo ",  "os ",
                                          "as ",  "l'",   "l\u2019", "o ", "a "};

// is_draft_setting_value compares these whole against trimmed, ASCII-lower-cased text.
constexpr std::string_view kDraftSettingWords[] = {"none", "fcfs",    "mid2",    "3ban",     "2ban",
                                                   "1ban", "open",    "locked",  "unknown", "standard"};

// Returns a view into s without the surrounding white space, cut by the lengths the unicode trim
// helpers report. No copy is made, and the result lives only as long as s.
std::string_view trim_view(std::string_view s) {
  std::size_t start = s.size() - unicode::trim_start(s).size();
  std::string_view rest = s.substr(start);
  return rest.substr(0, unicode::trim_end(rest).size());
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Only the hay side ignores case: ASCII upper-case letters in hay are lowered, while word is
// compared as given, so word must already be lower case. The scan tries every start position, and
// an empty word matches at position 0.
bool ascii_icase_contains(std::string_view hay, std::string_view word) {
  if (word.size() > hay.size()) return false;
  for (std::size_t i = 0; i + word.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) {
      char a = hay[i + k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      same = a == word[k];
    }
    if (same) return true;
  }
  return false;
}

// Replacement of a lower-case character by the folding table, or none.
std::optional<std::string_view> fold(char32_t c) {
  // This runs on characters that map_match_key has already lower-cased. Accented Latin letters
  // become plain ASCII, a few become two letters, and one Cyrillic letter becomes another, so
  // titles with different accents share one key.
  switch (c) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: case 0x101: case 0x103: case 0x105:
      return "a";
    case 0xE6: return "ae";
    case 0xE7: case 0x107: case 0x10D: return "c";
    case 0x10F: case 0x111: return "d";
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: case 0x113: case 0x115: case 0x117: case 0x119: case 0x11B:
      return "e";
    case 0xEC: case 0xED: case 0xEE: case 0xEF: case 0x12B: case 0x12D: case 0x12F: return "i";
    case 0x142: return "l";
    case 0xF1: case 0x144: case 0x148: return "n";
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: case 0xF8: case 0x14D: case 0x14F: case 0x151:
      return "o";
    case 0x153: return "oe";
    case 0x155: case 0x159: return "r";
    case 0x15B: case 0x15F: case 0x161: return "s";
    case 0xDF: return "ss";
    case 0x165: return "t";
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0x169: case 0x16B: case 0x16D: case 0x16F: case 0x171:
    case 0x173:
      return "u";
    case 0xFD: case 0xFF: return "y";
    case 0x17A: case 0x17C: case 0x17E: return "z";
    case 0x451: return "\u0435";
    default: return std::nullopt;
  }
}

using KeyIndex = std::unordered_map<std::string_view, std::string_view>;

// Maps each key to its canonical name; emplace keeps the first entry if a key repeats. Both views
// point into the constexpr tables, so the index owns no text.
KeyIndex index_of(std::span<const MapKey> keys) {
  KeyIndex index;
  index.reserve(keys.size());
  for (const auto& k : keys) index.emplace(k.key, k.name);
  return index;
}

// This function-local static is built on the first call. C++ runs that initialization only once,
// even when first calls happen at the same time, and later calls reuse it.
const KeyIndex& battleground_index() {
  static const KeyIndex index = index_of(kBattlegroundKeys);
  return index;
}

// This is the same lazy build as battleground_index, over kAramKeys.
const KeyIndex& aram_index() {
  static const KeyIndex index = index_of(kAramKeys);
  return index;
}

// One piece of a version text as a number: digits only, one leading "+"
// allowed; anything else (or an overflow) gives none.
std::optional<std::uint64_t> version_piece(std::string_view piece) {
  // One leading '+' is dropped before the digit check, so "+12" gives 12, while "", "+" and "12a"
  // give none.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // The digit loop already rejects signs and letters. This line catches a value too large for 64
  // bits, which from_chars reports as an error.
  if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
  return v;
}

// Everything from the first hyphen on is ignored; the rest is trimmed and split on dots. Pieces
// that are not numbers are skipped, not counted as zero. For example, " 2.49.1.77981-ptr" gives
// [2, 49, 1, 77981], and "2.x.5" gives [2, 5].
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  auto hyphen = text.find('-');
  std::string_view head = hyphen == std::string_view::npos ? text : text.substr(0, hyphen);
  std::string trimmed = unicode::trim(head);
  std::vector<std::uint64_t> out;
  std::string_view rest = trimmed;
  while (true) {
    auto dot = rest.find('.');
    auto piece = rest.substr(0, dot);
    if (auto v = version_piece(piece)) out.push_back(*v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

// Steps into a JSON object and tolerates null. A null or non-object v gives null, so calls can be
// nested without a check at each level.
const json::Value* member(const json::Value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(name);
}

}  // namespace

// Undoes text whose UTF-8 bytes were read as Latin-1 and encoded again. If every code point fits
// in one byte, the code points are taken as bytes, and the result is kept only when it forms valid
// UTF-8; otherwise the trimmed input comes back. For example, "Ã©" is C3 83 C2 A9, decodes to
// U+00C3 U+00A9, and becomes the bytes C3 A9, which is "é". A lone "é" instead decodes to the byte
// E9, which is not valid UTF-8, so it is left as it is.
std::string repair_text(std::string_view text) {
  std::string trimmed = unicode::trim(text);
  if (trimmed.empty()) return {};
  // Pure ASCII cannot hold this kind of garbling, so it skips the decoding.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return trimmed;
  // The one-byte form is built from the untrimmed text: a garbled text may end
  // in a continuation byte such as 0x85 or 0xA0, which reads as White_Space
  // and would be lost to an early trim.
  if (!unicode::is_valid_utf8(text)) return trimmed;
  std::string bytes;
  bytes.reserve(text.size());
  for (char32_t c : unicode::to_u32(text)) {
    // A code point above one byte cannot come from a Latin-1 reading, so the text is kept as it
    // was.
    if (c > 0xFF) return trimmed;
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(c)));
  }
  // Only a result that is valid UTF-8 is accepted as the repair.
  if (!unicode::is_valid_utf8(bytes)) return trimmed;
  return unicode::trim(bytes);
}

// Returns 1 when b is newer, -1 when a is, and 0 otherwise. Numbers are compared piece by piece,
// with missing pieces counted as 0. On a tie, a text containing "ptr" in any case ranks below one
// without it. After that, the one with fewer pieces ranks lower, so "2.55" against "2.55.0" gives
// 1.
std::int8_t compare_versions(std::string_view a, std::string_view b) {
  auto na = version_numbers(a);
  auto nb = version_numbers(b);
  std::size_t n = std::max(na.size(), nb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < na.size() ? na[i] : 0;
    std::uint64_t y = i < nb.size() ? nb[i] : 0;
    if (x < y) return 1;
    if (x > y) return -1;
  }
  // This check reads the whole text, including any part after the hyphen that version_numbers
  // dropped.
  bool ptr_a = contains(unicode::to_lower(a), "ptr");
  bool ptr_b = contains(unicode::to_lower(b), "ptr");
  if (ptr_a != ptr_b) return ptr_a ? 1 : -1;
  if (na.size() < nb.size()) return 1;
  if (na.size() > nb.size()) return -1;
  return 0;
}

// Splits at the first '(' and the last ')', trims both parts, and turns empty parts into none.
// "Cursed Hollow (Brawl)" gives {"Cursed Hollow", "Brawl"} and "A (b (c))" gives {"A", "b (c)"}.
// Text without a ')' after a '(' gives the whole trimmed text and none.
std::pair<std::optional<std::string>, std::optional<std::string>> split_parenthesized(std::string_view text) {
  auto nonempty = [](std::string s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    return {nonempty(unicode::trim(text.substr(0, open))), nonempty(unicode::trim(text.substr(open + 1, close - open - 1)))};
  return {nonempty(unicode::trim(text)), std::nullopt};
}

// Checks the lobby's m_ammId first, then a false m_amm flag for "Custom", then the map names.
// member returns null at the first missing or non-object level, so a partial init_data falls
// through to the name checks.
std::string game_mode_from_init_data(const json::Value& init_data, std::span<const std::string> names) {
  const json::Value* options =
      member(member(member(&init_data, "m_syncLobbyState"), "m_gameDescription"), "m_gameOptions");
  bool aram_hint = std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_aram_map(n); });
  if (options != nullptr && options->is_object()) {
    const json::Value* amm_id = options->find("m_ammId");
    if (amm_id != nullptr) {
      if (auto id = amm_id->as_i64()) {
        // Once an integer id is present, this switch alone gives the answer. An id that is not
        // listed gives "Unknown" without consulting the map names. Only 50031 depends on whether
        // any of the names is an ARAM map.
        switch (*id) {
          case 50001: return "Quick Match";
          case 50021: return "Versus AI";
          case 50031: return aram_hint ? "ARAM" : "Brawl";
          case 50051: return "Unranked Draft";
          case 50061: return "Hero League";
          case 50071: return "Team League";
          case 50091: return "Storm League";
          case 50101: return "ARAM";
          default: return "Unknown";
        }
      }
    }
    const json::Value* amm = options->find("m_amm");
    // Only an actual boolean false counts; a missing, true or non-boolean m_amm falls through.
    if (amm != nullptr && amm->is_bool() && !amm->as_bool()) return "Custom";
  }
  // This is reached when no integer m_ammId was found and m_amm was not false.
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_brawl_map(n); })) return "Brawl";
  return "Unknown";
}

// Builds the key from the repaired text one code point at a time. Each is lower-cased on its own,
// passed through fold, and kept only if it is an ASCII letter or digit or a non-ASCII letter or
// number. Spaces, punctuation and apostrophes vanish, so "Le Comté du Dragon" becomes
// "lecomtedudragon". Empty or all-white-space input gives an empty key.
std::string map_match_key(std::string_view text) {
  std::string repaired = repair_text(text);
  std::string key;
  if (repaired.empty()) return key;
  key.reserve(repaired.size());
  for (char32_t c : unicode::to_u32(repaired)) {
    std::string one;
    unicode::append_utf8(one, c);
    // Lower-casing may yield more than one code point, so the result is decoded again and each
    // piece handled in turn.
    for (char32_t l : unicode::to_u32(unicode::to_lower(one))) {
      if (auto folded = fold(l)) {
        key += *folded;
      } else if (l < 0x80) {
        // Only ASCII letters and digits survive; any other ASCII character is dropped.
        if ((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z') || (l >= '0' && l <= '9')) key.push_back(static_cast<char>(l));
      } else if (unicode::is_alphabetic(l) || unicode::is_numeric(l)) {
        unicode::append_utf8(key, l);
      }
    }
  }
  return key;
}

// Returns a view into text, so the caller must keep text alive. The lower-cased copy is used only
// for the prefix test; the cut is made in the original trimmed text at the article's byte length,
// and the rest loses its leading white space. "Les Jardins de Terreur" gives "Jardins de Terreur",
// and text without a listed article comes back trimmed.
std::string_view strip_leading_article(std::string_view text) {
  std::string_view trimmed = trim_view(text);
  std::string lower = unicode::to_lower(trimmed);
  for (std::string_view article : kArticles) {
    if (!std::string_view(lower).starts_with(article)) continue;
    // This guards the substr below in case lower-casing made the copy longer than the original.
    if (article.size() > trimmed.size()) continue;
    // The lower-cased text may differ in length; never cut a character.
    if (article.size() < trimmed.size() && (static_cast<unsigned char>(trimmed[article.size()]) & 0xC0) == 0x80)
      continue;
    std::string_view rest = trimmed.substr(article.size());
    return rest.substr(rest.size() - unicode::trim_start(rest).size());
  }
  return trimmed;
}

// Looks up the exact key. The returned view points into kBattlegroundKeys and stays valid for the
// whole run.
std::optional<std::string_view> battleground_canonical(std::string_view key) {
  const auto& index = battleground_index();
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// This works like battleground_canonical, over the ARAM table.
std::optional<std::string_view> aram_map_canonical(std::string_view key) {
  const auto& index = aram_index();
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Returns true when the match key contains any ARAM fragment as a substring, so extra words do not
// matter. "Silver City (ARAM)" gives "silvercityaram", which contains "silvercity".
bool is_aram_map(std::string_view title) {
  if (trim_view(title).empty()) return false;
  std::string key = map_match_key(title);
  if (key.empty()) return false;
  return std::any_of(std::begin(kAramFragments), std::end(kAramFragments),
                     [&](std::string_view f) { return contains(key, f); });
}

// Tests the key against kBrawlKeys as substrings, but excludes ARAM titles first. "Braxis Outpost
// (Brawl)" has a key containing "brawl", yet it is an ARAM map, so the result is false.
// "Checkpoint: Hanamura" matches "checkpointhanamura", while "Hanamura Temple" does not.
bool is_brawl_map(std::string_view title) {
  if (trim_view(title).empty()) return false;
  if (is_aram_map(title)) return false;
  std::string key = map_match_key(title);
  return std::any_of(std::begin(kBrawlKeys), std::end(kBrawlKeys), [&](std::string_view b) { return contains(key, b); });
}

// Returns the canonical name for a battleground or ARAM title, or none for brawl maps, empty text
// and unknown titles. Battlegrounds are matched on text repaired twice and ARAM maps on text
// repaired once; each tries the full key first and then the key without a leading article. The
// view points into the static key tables.
std::optional<std::string_view> canonical_map_name(std::string_view title) {
  std::string t = repair_text(title);
  if (t.empty() || is_brawl_map(t)) return std::nullopt;
  // A title garbled twice is repaired twice for the battleground lookup.
  std::string t2 = repair_text(t);
  // A brawl result after the second repair skips only the battleground step; the ARAM lookup below
  // still runs.
  if (!t2.empty() && !is_brawl_map(t2)) {
    std::string key = map_match_key(t2);
    if (!key.empty())
      if (auto hit = battleground_canonical(key)) return hit;
    std::string_view stripped = strip_leading_article(t2);
    // Only a shorter view means an article was cut; otherwise the same key was already tried.
    if (stripped.size() < t2.size()) {
      std::string skey = map_match_key(stripped);
      if (!skey.empty())
        if (auto hit = battleground_canonical(skey)) return hit;
    }
  }
  // The ARAM lookup uses the text repaired once, whether or not the battleground branch ran.
  std::string key = map_match_key(t);
  if (!key.empty())
    if (auto hit = aram_map_canonical(key)) return hit;
  std::string_view stripped = strip_leading_article(t);
  // As for battlegrounds, the article-free key is tried only when an article was actually cut.
  if (stripped.size() < t.size()) {
    std::string skey = map_match_key(stripped);
    if (!skey.empty())
      if (auto hit = aram_map_canonical(skey)) return hit;
  }
  return std::nullopt;
}

// Falls back to the repaired title when no canonical name is found, so unknown maps still show in
// repaired form, and empty input gives an empty string.
std::string display_map_name(std::string_view title) {
  std::string r = repair_text(title);
  if (!r.empty())
    if (auto name = canonical_map_name(r)) return std::string(*name);
  return r;
}

// These are views over the constexpr tables, valid for the whole run; nothing is copied.
std::span<const MapKey> battleground_keys() { return kBattlegroundKeys; }
std::span<const MapKey> aram_map_keys() { return kAramKeys; }
std::span<const std::string_view> aram_fragments() { return kAramFragments; }
std::span<const std::string_view> brawl_keys() { return kBrawlKeys; }
std::span<const std::string_view> leading_articles() { return kArticles; }

// The trimmed, ASCII-lower-cased text must equal a listed word exactly. Empty or white-space-only
// text also counts as a draft setting.
bool is_draft_setting_value(std::string_view text) {
  std::string t = unicode::ascii_lower(unicode::trim(text));
  if (t.empty()) return true;
  return std::find(std::begin(kDraftSettingWords), std::end(kDraftSettingWords), t) != std::end(kDraftSettingWords);
}

// The checks run in this order and the first hit wins, so a name containing both "keep" and "fort"
// is a Keep. All tests ignore ASCII case, and names under 4 bytes are rejected at once.
std::optional<std::string_view> structure_kind(std::string_view name) {
  if (name.size() < 4) return std::nullopt;
  if (ascii_icase_contains(name, "keep")) return "Keep";
  if (ascii_icase_contains(name, "townhall") || ascii_icase_contains(name, "fort")) return "Fort";
  if (ascii_icase_contains(name, "kingsaide") || ascii_icase_contains(name, "kingscore")) return "Core";
  // "core" counts only when it is the whole 4-byte name, so "Core" or "CORE" match, but longer
  // names containing it do not.
  if (name.size() == 4 && ascii_icase_contains(name, "core")) return "Core";
  if (ascii_icase_contains(name, "vanndar") || ascii_icase_contains(name, "drekthar")) return "Core";
  if (ascii_icase_contains(name, "cannontower")) return "Tower";
  return std::nullopt;
}

// Returns the award title for a score name, or none; the view points into kAwards.
// "EndOfMatchAwardMVPBoolean" is read as "EndOfGameAwardMVPBoolean" and gives "MVP".
std::optional<std::string_view> award_name(std::string_view score_name) {
  // Replays write their award scores as "EndOfMatchAward..."; the table keeps
  // the "EndOfGameAward..." spelling, so read the game's prefix as that one.
  constexpr std::string_view kMatchPrefix = "EndOfMatchAward";
  // This is declared outside the if, so score_name can keep viewing it after the block ends.
  std::string translated;
  if (score_name.starts_with(kMatchPrefix)) {
    translated = "EndOfGameAward";
    translated += score_name.substr(kMatchPrefix.size());
    score_name = translated;
  }
  // Table keys run from 24 bytes ("EndOfGameAwardMVPBoolean") to 48
  // ("EndOfGameAwardMostTeamfightHeroDamageDoneBoolean"), so names outside that range are rejected
  // before the scan.
  if (score_name.size() < 24 || score_name.size() > 48) return std::nullopt;
  for (const auto& [score, award] : kAwards)
    if (score == score_name) return award;
  return std::nullopt;
}

// This is a view over kAwards in table order, duplicate titles included.
std::span<const std::pair<std::string_view, std::string_view>> award_table() { return kAwards; }

}  // namespace tarvex::model
